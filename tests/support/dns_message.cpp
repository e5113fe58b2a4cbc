// The DNS reading and writing of the stub name servers.
#include "support/dns_message.h"

namespace {

constexpr std::size_t header_length = 12;

// Where the question's name ends (past its root label), or 0 when it runs off
// the message.
std::size_t end_of_name(const std::string& query, std::string* dotted) {
    std::size_t at = header_length;
    while (at < query.size() && query[at] != '\0') {
        const auto length = static_cast<unsigned char>(query[at]);
        if (length > 63 || at + 1 + length > query.size()) {
            return 0;
        }
        if (dotted != nullptr) {
            if (!dotted->empty()) {
                *dotted += '.';
            }
            dotted->append(query, at + 1, length);
        }
        at += 1 + length;
    }
    return at < query.size() ? at + 1 : 0;
}

}  // namespace

bool read_dns_question(const std::string& query, DnsQuestion& question) {
    question = DnsQuestion{};
    const std::size_t name_end = end_of_name(query, &question.name);
    if (name_end == 0 || name_end + 4 > query.size()) {
        return false;
    }
    question.type = static_cast<std::uint16_t>(static_cast<unsigned char>(query[name_end]) << 8 |
                                               static_cast<unsigned char>(query[name_end + 1]));
    return true;
}

std::string dns_answer(const std::string& query,
                       const std::optional<std::array<std::uint8_t, 4>>& address) {
    DnsQuestion question;
    if (!read_dns_question(query, question)) {
        return {};
    }
    const std::size_t question_end = end_of_name(query, nullptr) + 4;
    const bool answers = question.type == dns_type_a && address.has_value();
    std::string answer = query.substr(0, 2);
    answer += static_cast<char>(0x80 | (query[2] & 0x01));  // a response; recursion as asked
    answer += static_cast<char>(0x80);                      // recursion available, no error
    answer += std::string("\0\1\0", 3) + static_cast<char>(answers ? 1 : 0);
    answer += std::string(4, '\0');
    answer += query.substr(header_length, question_end - header_length);
    if (answers) {
        // A pointer to the question's name, type A, class IN, one minute, the address.
        answer += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4", 12);
        for (const std::uint8_t byte : *address) {
            answer += static_cast<char>(byte);
        }
    }
    return answer;
}
