// The built tool as a process against a responder on loopback: what needs a
// real socket, a real clock or a real process. One table, one row a case.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_responder.h"
#include "support/tool_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Long enough for a slow start of the tool (an emulator, a loaded machine).
constexpr milliseconds query_timeout = seconds(30);

// Stands in the arguments for the responder's port.
const char* const server_port = "{port}";

// What the responder does once the tool's query has reached it.
enum class Server {
    none,           // the tool never gets as far as a query
    replies,        // answers with the row's reply
    silent,         // never answers
    spoofed_first,  // a datagram from another source, then the server's reply
    flooded,        // well-formed replies from another port, every 20 ms
    closed_port,    // nothing listens on the port the tool is given
};

struct Row {
    std::string name;
    std::vector<std::string> arguments;
    Server server = Server::none;
    const char* listens_on = "127.0.0.1";
    const char* spoofer_ip = "127.0.0.1";  // spoofed_first: the other source's address
    bool spoofer_on_server_port = false;   // spoofed_first: the server's port on that address
    std::string reply;
    LaunchOptions options;
    bool needs_built_binary = false;  // an emulator would supply its own argv[0]
    bool output_checked = true;
    bool output_is_prefix = false;  // the help text: its first line, and `out_holds`
    std::string out_holds;
    std::string out;
    std::string err;
    int exit_status = 0;
    bool times_out = false;  // the run ends ten seconds after the query, not before

    Row&& answering(std::string bytes) && {
        server = Server::replies;
        reply = std::move(bytes);
        return std::move(*this);
    }
    Row&& expect(std::string line, std::string message, int status) && {
        out = std::move(line);
        err = std::move(message);
        exit_status = status;
        return std::move(*this);
    }
};

std::ostream& operator<<(std::ostream& stream, const Row& row) {
    return stream << row.name;
}

Row row(std::string name, std::vector<std::string> arguments = {"127.0.0.1", server_port}) {
    Row made;
    made.name = std::move(name);
    made.arguments = std::move(arguments);
    return made;
}

std::vector<Row> rows() {
    std::vector<Row> table;
    table.push_back(row("complete_reply")
                        .answering(status_reply(12, 64))
                        .expect("users:12 maxusers:64\n", "", 0));
    table.push_back(row("largest_counts")
                        .answering(status_reply(255, 255))
                        .expect("users:255 maxusers:255\n", "", 0));
    table.push_back(row("exactly_1500_bytes")
                        .answering(status_reply(7, 8, 1488))
                        .expect("users:7 maxusers:8\n", "", 0));
    table.push_back(row("1501_bytes_too_long_to_read_whole")
                        .answering(status_reply(7, 8, 1489))
                        .expect(no_counts, "recvfrom failed.\n", failure_status));
    table.push_back(row("empty_datagram")
                        .answering("")
                        .expect(no_counts, "recvfrom failed.\n", failure_status));

    // Numeric addresses in every form the system's reader takes, and a name.
    const std::pair<const char*, const char*> addresses[] = {
        {"127.0.0.1", "127.0.0.1"},  {"127.1", "127.0.0.1"},      {"0x7f000002", "127.0.0.2"},
        {"2130706435", "127.0.0.3"}, {"0177.0.0.4", "127.0.0.4"}, {"localhost", "127.0.0.1"},
    };
    for (const auto& [text, ip] : addresses) {
        std::string name = std::string("address_") + text;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
        }
        Row made = row(name, {text, server_port})
                       .answering(status_reply(3, 4))
                       .expect("users:3 maxusers:4\n", "", 0);
        made.listens_on = ip;
        table.push_back(std::move(made));
    }

    // Only the server's address and port can answer.
    Row other_port = row("another_port_on_the_servers_address_is_ignored")
                         .expect("users:12 maxusers:64\n", "", 0);
    other_port.server = Server::spoofed_first;
    other_port.reply = status_reply(12, 64);
    table.push_back(other_port);
    Row other_address = other_port;
    other_address.name = "the_servers_port_on_another_address_is_ignored";
    other_address.spoofer_ip = "127.0.0.2";
    other_address.spoofer_on_server_port = true;
    table.push_back(std::move(other_address));

    Row closed = row("closed_server_port_fails_the_receive_at_once")
                     .expect(no_counts, "recvfrom failed.\n", failure_status);
    closed.server = Server::closed_port;
    table.push_back(std::move(closed));

    Row silent = row("silent_server_times_out_after_ten_seconds")
                     .expect(no_counts, "Timed out.\n", failure_status);
    silent.server = Server::silent;
    silent.times_out = true;
    table.push_back(silent);
    Row flooded = silent;
    flooded.name = "flood_from_another_port_does_not_stretch_the_wait";
    flooded.server = Server::flooded;
    table.push_back(std::move(flooded));

    // Failures the system itself gives before any reply can come.
    const std::string long_label(64, 'a');
    table.push_back(row("a_name_the_resolver_refuses", {long_label + ".example"})
                        .expect(no_counts, "Failed to resolve hostname.\n", failure_status));
    table.push_back(row("an_address_with_no_ipv4_entry", {"::1"})
                        .expect(no_counts, "Failed to resolve hostname.\n", failure_status));
    table.push_back(
        row("port_0", {"127.0.0.1", "0"}).expect(no_counts, "sendto failed.\n", failure_status));
    // All ones is also what inet_addr gives for text it cannot read; read as
    // a number it is the broadcast address, which the system refuses to a
    // socket not set for it.
    table.push_back(row("the_all_ones_address", {"255.255.255.255", "9"})
                        .expect(no_counts, "sendto failed.\n", failure_status));

    // The command line as the process gets it.
    const std::string usage =
        "Usage: " + invoked_program_name() + " <server-address> [server-port]\n";
    table.push_back(row("no_arguments", {}).expect(no_counts, usage, failure_status));
    table.push_back(row("three_arguments", {"127.0.0.1", "5121", "extra"})
                        .expect(no_counts, usage, failure_status));
    Row nameless = row("usage_without_a_program_name_uses_the_tools_name", {})
                       .expect(no_counts, "Usage: status-query <server-address> [server-port]\n",
                               failure_status);
    nameless.options.without_program_name = true;
    nameless.needs_built_binary = true;
    table.push_back(std::move(nameless));
    Row help = row("help_alone", {"--help"})
                   .expect("Usage: status-query <server-address> [server-port]\n", "", 0);
    help.output_is_prefix = true;
    help.out_holds = "users:N maxusers:M";
    table.push_back(std::move(help));
    table.push_back(row("version_alone", {"--version"})
                        .expect("status-query " STATUS_QUERY_VERSION "\n", "", 0));
    const std::pair<const char*, std::vector<std::string>> hyphen_words[] = {
        {"help_with_a_port", {"--help", "5121"}},
        {"version_with_another_word", {"--version", "--help"}},
        {"an_unknown_option", {"--verbose"}},
        {"minus_one", {"-1"}},
        {"a_short_option", {"-h"}},
    };
    for (const auto& [name, words] : hyphen_words) {
        table.push_back(row(std::string("hyphen_word_is_a_server_address_") + name, words)
                            .expect(no_counts, "Failed to resolve hostname.\n", failure_status));
    }

    // A report line that does not reach standard output is a failure.
    const std::pair<const char*, StandardOutput> outputs[] = {
        {"standard_output_closed", StandardOutput::closed},
        {"standard_output_full", StandardOutput::full_device},
    };
    for (const auto& [name, output] : outputs) {
        Row made = row(name).answering(status_reply(12, 64)).expect("", "", failure_status);
        made.options.output = output;
        made.output_checked = false;
        table.push_back(std::move(made));
    }
    return table;
}

class Tool : public testing::TestWithParam<Row> {};

std::vector<std::string> with_port(std::vector<std::string> arguments, std::uint16_t port) {
    for (std::string& word : arguments) {
        if (word == server_port) {
            word = std::to_string(port);
        }
    }
    return arguments;
}

// Well-formed replies from the wrong port, every 20 ms, until the tool ends
// or 15 seconds have passed.
void flood(const Responder& spoofer, const sockaddr_in& tool, const std::atomic<bool>& ended) {
    const std::string fake = status_reply(99, 99);
    const steady_clock::time_point start = steady_clock::now();
    while (!ended && steady_clock::now() - start < seconds(15)) {
        send_datagram(spoofer, tool, fake);
        std::this_thread::sleep_for(milliseconds(20));
    }
}

TEST_P(Tool, Run) {
    const Row& r = GetParam();
    if (r.needs_built_binary && !runs_built_binary()) {
        GTEST_SKIP() << "an emulator supplies its own program name";
    }
    const bool listening = r.server != Server::none && r.server != Server::closed_port;
    Responder server;
    Responder spoofer;
    std::string error;
    std::uint16_t port = closed_loopback_port();
    if (listening) {
        ASSERT_TRUE(open_responder(server, r.listens_on, 0, error)) << error;
        port = port_of(server);
    }
    const bool spoofing = r.server == Server::spoofed_first || r.server == Server::flooded;
    if (spoofing) {
        const std::uint16_t spoofer_port = r.spoofer_on_server_port ? port : 0;
        ASSERT_TRUE(open_responder(spoofer, r.spoofer_ip, spoofer_port, error)) << error;
    }

    ToolProcess process;
    ASSERT_TRUE(start_tool(with_port(r.arguments, port), process, r.options));
    steady_clock::time_point sent = steady_clock::now();
    std::atomic<bool> ended{false};
    std::thread flooding;
    if (listening) {
        Datagram query;
        ASSERT_TRUE(receive_datagram(server, query, query_timeout)) << "no query arrived";
        sent = steady_clock::now();
        EXPECT_EQ(query.bytes, "BNXI");
        if (r.server == Server::spoofed_first) {
            // Loopback delivers in order, so the spoofed datagram reaches the
            // tool's socket first; the kernel drops it there.
            EXPECT_TRUE(send_datagram(spoofer, query.from, status_reply(99, 99)));
        }
        if (r.server == Server::replies || r.server == Server::spoofed_first) {
            EXPECT_TRUE(send_datagram(server, query.from, r.reply)) << "reply not sent";
        }
        if (r.server == Server::flooded) {
            flooding = std::thread(flood, std::cref(spoofer), query.from, std::cref(ended));
        }
    }
    const ToolResult result = finish_tool(process);
    ended = true;
    if (flooding.joinable()) {
        flooding.join();
    }
    const double waited = std::chrono::duration<double>(steady_clock::now() - sent).count();

    if (r.output_is_prefix) {
        EXPECT_EQ(result.out.rfind(r.out, 0), 0u) << result.out;
        EXPECT_NE(result.out.find(r.out_holds), std::string::npos) << result.out;
    } else if (r.output_checked) {
        EXPECT_EQ(result.out, r.out);
    }
    EXPECT_EQ(result.err, r.err);
    EXPECT_EQ(result.exit_status, r.exit_status);
    if (r.times_out) {
        EXPECT_GE(waited, 9.9);
        EXPECT_LT(waited, 12.0);
    }
    if (listening) {
        Datagram extra;
        EXPECT_FALSE(receive_datagram(server, extra, milliseconds(0)))
            << "the tool sent a second datagram";
    }
    close_responder(server);
    close_responder(spoofer);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Tool, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
