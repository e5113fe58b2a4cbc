// Reading the exporter's flags from their rows, each checked for its range
// before the exporter opens anything, and the help text made from the same
// rows.
#include "exporter/core/flags.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>

#include "exporter/core/address_text.h"
#include "exporter/core/exposition.h"
#include "exporter/core/text_reading.h"
#include "status/status_protocol.h"

namespace {

// Takes `text` only when the whole of it is one decimal number from `low` to `high`, both
// included. `value` is written on success alone, so a refused text leaves what the caller had.
bool read_count(std::string_view text, unsigned low, unsigned high, unsigned& value) {
    unsigned read = 0;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), read);
    // from_chars takes no leading space or sign for an unsigned, and reports a number too big for
    // the type through `fault`. It stops quietly at the first character that is no digit, so `end`
    // must be compared as well: "80x" reads as 80 with `end` on the x, and is refused.
    if (text.empty() || fault != std::errc() || end != text.data() + text.size() || read < low ||
        read > high) {
        return false;
    }
    value = read;
    return true;
}

// A duration as Go writes one, to the millisecond: 0s, 500ms, 15s, 1m30s, 1h.
std::string duration_text(double seconds) {
    // Rounded to whole milliseconds first, so the parts below come from exact integer division:
    // 0.1 gives 100 and "100ms".
    const long long milliseconds = std::llround(seconds * 1000);
    if (milliseconds == 0) {
        return "0s";
    }
    if (milliseconds < 1000) {
        return std::to_string(milliseconds) + "ms";
    }
    // 90.5 seconds is 90500 ms: 0 hours, 1 minute and a rest of 30500 ms, which gives the "1m" and
    // then 30.5 with its "s". 300 seconds gives "5m" alone, since a part that is zero is left out.
    // At least 1000 ms reach this point, so one part is not zero and the text is not empty.
    const long long hours = milliseconds / 3'600'000;
    const long long minutes = milliseconds / 60'000 % 60;
    const long long rest = milliseconds % 60'000;
    std::string text;
    if (hours != 0) {
        text += std::to_string(hours) + "h";
    }
    if (minutes != 0) {
        text += std::to_string(minutes) + "m";
    }
    if (rest != 0) {
        text += formatted_value(static_cast<double>(rest) / 1000) + "s";
    }
    return text;
}

// Appends `text` to `out`, wrapped at 80 columns; `column` is where `out`'s
// last line stands, and each line after the first starts `indent` columns in.
void append_wrapped(std::string& out, std::string_view text, std::size_t column,
                    std::size_t indent) {
    constexpr std::size_t width = 80;
    bool first = true;
    // Each turn takes one word off the front of `text`. Without a space left, the word is all that
    // remains and `text` becomes empty, which ends the loop.
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        // The 1 is the space before the word: at column 74 a word of 5 letters ends at 80 and
        // stays, one of 6 would end at 81 and goes to the next line. The first word stays where
        // `out` stands, and a word longer than a line is not split.
        if (!first && column + 1 + word.size() > width) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
        } else if (!first) {
            out += ' ';
            ++column;
        }
        out.append(word);
        column += word.size();
        first = false;
    }
    out += '\n';
}

// Writes one entry of the help text: the flag two columns in, its help from column 34 on.
// append_wrapped ends the entry with a newline, so entries can follow each other directly.
void append_flag(std::string& out, std::string_view flag, std::string_view help) {
    constexpr std::size_t help_column = 34;
    out.append("  ").append(flag);
    std::size_t column = 2 + flag.size();
    // At least two spaces must part the flag from its help. "--web.listen-address=ADDR:PORT" has
    // 30 characters and ends at column 32, which just fits; "--probe.timeout-offset=DURATION" has
    // 31, so its help starts on the next line, with `column` back at 0 for the padding.
    if (column + 2 > help_column) {
        out += '\n';
        column = 0;
    }
    out.append(help_column - column, ' ');
    append_wrapped(out, help, help_column, help_column);
}

// Why `path` (which starts with '/') cannot stand before the pages' paths,
// or nothing. Its segments take the characters a path needs no escape for
// (RFC 3986's pchar but '%'), since the router compares a request's path
// as it comes, escapes and all; and none is empty, "." or "..", which
// clients and proxies rewrite before the request arrives. One slash may end
// it.
std::string path_fault(std::string_view path) {
    constexpr std::string_view others = "-._~!$&'()*+,;=:@";
    if (path == "/") {
        return {};
    }
    // back() needs a path that is not empty, which both callers see to. Only one slash goes:
    // "/a//" becomes "/a/", whose last segment is then found empty below.
    if (path.back() == '/') {
        path.remove_suffix(1);
    }
    std::size_t start = 1;
    // `<=` and not `<`, so that a slash left at the end still yields its empty segment. For "/a/"
    // the second turn starts at 3, the size, and refuses it; for "/a" the start moves from 1 to 3,
    // past the size of 2, and the loop ends.
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, slash - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return "an empty, . or .. segment in " + std::string(path) +
                   ", which clients and proxies rewrite";
        }
        for (const char c : segment) {
            // Ranges are compared by hand so that the locale has no say. Bytes outside ASCII fall
            // in none of them and are refused, as % is.
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || others.find(c) != std::string_view::npos;
            if (!plain) {
                return "the path " + std::string(path) +
                       " has a character a path takes only escaped; use letters, digits and "
                       "-._~!$&'()*+,;=:@";
            }
        }
        start = slash + 1;
    }
    return {};
}

// The path as the pages take it: no slash at its end, "" for the root.
std::string kept_path(std::string_view path) {
    // The path of an external URL may be empty, and back() must not be called on it. "/status/"
    // becomes "/status" and "/" becomes "". One slash is enough to drop, as path_fault has refused
    // a path that ends in two.
    if (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    return std::string(path);
}

// Why `authority` (HOST, HOST:PORT or [IPV6]:PORT) is no place to reach the
// exporter at, or nothing.
std::string authority_fault(std::string_view authority) {
    // Checked before the split at the colon, which would read "user:word@host" as the host "user"
    // with a bad port and give a misleading message.
    if (authority.find('@') != std::string_view::npos) {
        return "takes no user or password: the pages show the URL";
    }
    std::string_view host;
    std::string_view port;
    // The colons inside an IPv6 address are no port separator, so the brackets are looked for
    // first. "[::1]:8443" has its closing bracket at 4: "::1" is checked as the address, the host
    // is "[::1]" and the port ":8443".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || !is_ipv6_text(authority.substr(1, close - 1))) {
            return "has no IPv6 address in the brackets of " + std::string(authority);
        }
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
        if (!port.empty() && port.front() != ':') {
            return "has something after the brackets of " + std::string(authority);
        }
    } else {
        // `port` keeps its colon here, so an empty `port` means that none was given.
        // "example.org:8443" splits into "example.org" and ":8443"; without a colon the position
        // is the size, and the host is the whole text.
        port = authority.substr(std::min(authority.find(':'), authority.size()));
        host = authority.substr(0, authority.size() - port.size());
        const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == '_' || c == '~';
        });
        if (!plain) {
            return "has a character no host name has in " + std::string(authority);
        }
    }
    unsigned number = 0;
    if (host.empty()) {
        return "has no host";
    }
    // The colon is dropped for the reading, so "host:" leaves an empty number and is refused. Port
    // 0, which read_listen_address accepts, is refused here: no client can connect to it. `number`
    // itself is not used, since the URL keeps the port as text.
    if (!port.empty() && !read_count(port.substr(1), 1, 65535, number)) {
        return "has a port that is not a number from 1 to 65535: " + std::string(authority);
    }
    return {};
}

}  // namespace

// Turns one row of the list into a flag_row, in the order of that struct's fields. The lambdas
// capture nothing, so they convert to the plain function pointers the struct holds, and `member`
// ties each of them to its own field of exporter_options. `fallback` is not used here: it is the
// field's initializer in exporter_options, where the help text picks it up.
#define STATUS_QUERY_EXPORTER_ROW(member, name, kind, placeholder, fallback, low, high, help) \
    {name,                                                                                    \
     placeholder,                                                                             \
     help,                                                                                    \
     low,                                                                                     \
     high,                                                                                    \
     kind::takes_value,                                                                       \
     [](std::string_view text, exporter_options& options, const flag_row& row,                \
        std::string& error) { return kind::read(text, options.member, row, error); },         \
     [](const exporter_options& options) { return kind::shown(options.member); },             \
     [](exporter_options& options) { kind::finish(options.member); }},
// The extern declaration in the header gives this table external linkage; constexpr alone would
// keep it local to this file.
constexpr flag_row flag_rows[] = {STATUS_QUERY_EXPORTER_FLAGS(STATUS_QUERY_EXPORTER_ROW)};
#undef STATUS_QUERY_EXPORTER_ROW
// The header declares the table without a size, so users of the header need this count to walk it.
constexpr std::size_t flag_row_count = std::size(flag_rows);

bool count_flag::read(std::string_view text, value& kept, const flag_row& row, std::string& error) {
    const auto low = static_cast<unsigned>(row.low);
    const auto high = static_cast<unsigned>(row.high);
    // The row keeps its bounds as doubles, hence the casts above; the list gives whole numbers for
    // the count flags. Where 0 is the default and stands for "not given", as with
    // --runtime.threads, the row's low bound is 1, so a user cannot give 0 and be taken for not
    // having set it.
    if (!read_count(text, low, high, kept)) {
        error = std::string(row.name) + " takes a number from " + std::to_string(low) + " to " +
                std::to_string(high);
        return false;
    }
    return true;
}

std::string count_flag::shown(value fallback) {
    return std::to_string(fallback);
}

// Replaces count_flag::shown by name, without a virtual call: the row macro calls kind::shown on
// the kind itself, while read and finish are still the inherited ones.
std::string in_flight_flag::shown(value fallback) {
    return fallback != 0 ? count_flag::shown(fallback)
                         : "what the open-file limit leaves beside the connections, at most " +
                               std::to_string(most_in_flight_by_default);
}

std::uint64_t default_in_flight(std::uint64_t open_file_limit, std::uint64_t other_needs) {
    // The comparison comes first because the subtraction is unsigned and would wrap round to a
    // huge number.
    const std::uint64_t left = open_file_limit > other_needs ? open_file_limit - other_needs : 0;
    // With a limit of 1024 and needs of 8300, nothing is left and the quarter, 256, is used. With
    // a limit of 1048576 and the same needs, 1040276 are left and the ceiling brings that to
    // 65536. A limit below 4 has a quarter of 0, which is raised to 1.
    return std::clamp<std::uint64_t>(std::max(left, open_file_limit / 4), 1,
                                     most_in_flight_by_default);
}

std::string thread_count_flag::shown(value fallback) {
    return fallback != 0 ? count_flag::shown(fallback)
                         : "the cores, at most " + std::to_string(most_by_default);
}

// The ceiling of 4 holds only for the default: 16 cores give 4 threads, while --runtime.threads=16
// gives 16. A core count of 0, which the standard library reports when it cannot tell, becomes 1.
unsigned runtime_threads(const exporter_options& options, unsigned cores) {
    return options.threads != 0 ? options.threads
                                : std::clamp(cores, 1u, thread_count_flag::most_by_default);
}

// Each use of the flag adds one address. It is read into a local first, so a refused text adds
// nothing to the list. The row is not needed, since read_listen_address names the flag in its
// messages.
bool listen_flag::read(std::string_view text, value& kept, const flag_row&, std::string& error) {
    listen_address address;
    if (!read_listen_address(text, address, error)) {
        return false;
    }
    kept.push_back(std::move(address));
    return true;
}

// The help text asks this of options on which finish has not run, so the list is empty there and
// the text describes the address finish would add.
std::string listen_flag::shown(const value&) {
    // Appended, not prefixed: mingw-w64's GCC 12 at -O3 takes a text put in
    // front of a temporary string for an overlapping copy (-Wrestrict).
    std::string shown = ":";
    shown += std::to_string(default_listen_port);
    shown += ", every address";
    return shown;
}

// Runs after the last flag is read. Were the default address in the list from the start, it would
// be served beside the ones given. The added entry has an empty host and the default port.
void listen_flag::finish(value& kept) {
    if (kept.empty()) {
        kept.emplace_back();
    }
}

bool allow_flag::read(std::string_view text, value& kept, const flag_row& row, std::string& error) {
    // An empty value is most often a shell variable left unset; taken as no
    // entry it would allow every target.
    if (text.find_first_not_of(", \t") == std::string_view::npos) {
        // Commas, spaces and tabs count as nothing, so "," is refused like an empty value.
        error = std::string(row.name) + " has no entry: give addresses, ranges or host names";
        return false;
    }
    if (!kept.add(text, error)) {
        // `kept.add` leaves its reason in `error`; the flag's name goes in front of it.
        error = std::string(row.name) + ": " + error;
        return false;
    }
    return true;
}

std::string allow_flag::shown(const value&) {
    return "every target";
}

bool log_level_flag::read(std::string_view text, value& kept, const flag_row& row,
                          std::string& error) {
    if (!read_log_level(text, kept)) {
        error = std::string(row.name) + " takes debug, info, warn or error";
        return false;
    }
    return true;
}

std::string log_level_flag::shown(value fallback) {
    return log_level_name(fallback);
}

bool log_format_flag::read(std::string_view text, value& kept, const flag_row& row,
                           std::string& error) {
    if (!read_log_format(text, kept)) {
        error = std::string(row.name) + " takes logfmt or json";
        return false;
    }
    return true;
}

std::string log_format_flag::shown(value fallback) {
    return log_format_name(fallback);
}

bool duration_flag::read(std::string_view text, value& kept, const flag_row& row,
                         std::string& error) {
    // Plain seconds are tried first, then units: "15" is settled here, "1m30s" by the second
    // reading.
    std::optional<double> seconds = read_decimal_seconds(text);
    if (!seconds) {
        seconds = read_go_duration(text);
    }
    // The test for a missing value must stand first, as the others read through the optional. Both
    // bounds are allowed values. For --web.header-timeout the message names them as 100ms and 5m.
    if (!seconds || *seconds < row.low || *seconds > row.high) {
        error = std::string(row.name) + " takes seconds, or a duration with units (ms, s, m, h), " +
                "from " + duration_text(row.low) + " to " + duration_text(row.high);
        return false;
    }
    kept = *seconds;
    return true;
}

std::string duration_flag::shown(value fallback) {
    return duration_text(fallback);
}

bool path_flag::read(std::string_view text, value& kept, const flag_row& row, std::string& error) {
    // An empty path is how the options say that no file was given, so "--web.config.file=" is
    // refused rather than read as leaving the flag out. Whether the file exists is not looked at
    // here.
    if (text.empty()) {
        error = std::string(row.name) + " needs a file";
        return false;
    }
    kept.assign(text);
    return true;
}

std::string path_flag::shown(const value& fallback) {
    return fallback.empty() ? "none" : fallback;
}

bool switch_flag::read(std::string_view text, value& kept, const flag_row& row,
                       std::string& error) {
    // read_command_line passes "true" for the flag alone and "false" for its --no- form; other
    // texts come from --name=value, and only these two spellings are taken.
    if (text == "true") {
        kept = true;
    } else if (text == "false") {
        kept = false;
    } else {
        error = std::string(row.name) + " is on or off: give it alone, =true or =false";
        return false;
    }
    return true;
}

std::string switch_flag::shown(value fallback) {
    return fallback ? "on" : "off";
}

bool external_url_flag::read(std::string_view text, value& kept, const flag_row& row,
                             std::string& error) {
    const std::size_t colon = text.find("://");
    std::string scheme(text.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    // A text without "://" must be refused here, as the code below counts from `colon`.
    if (colon == std::string_view::npos || (scheme != "http" && scheme != "https")) {
        error = std::string(row.name) +
                " takes an http or https URL, such as https://monitoring.example.org/status/, "
                "not " +
                std::string(text);
        return false;
    }
    const std::string_view rest = text.substr(colon + 3);
    if (rest.find_first_of("?#") != std::string_view::npos) {
        error = std::string(row.name) + " takes no query or fragment: " + std::string(text);
        return false;
    }
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = rest.substr(slash);
    if (std::string fault = authority_fault(authority); !fault.empty()) {
        error = std::string(row.name) + " " + fault;
        return false;
    }
    // An empty path is the root and skips path_fault, which reads the last character.
    if (std::string fault = path.empty() ? std::string() : path_fault(path); !fault.empty()) {
        error = std::string(row.name) + ": " + fault;
        return false;
    }
    // Both fields are set only after the last check, so they come from the same URL. A second
    // --web.external-url replaces the first.
    kept.origin = scheme + "://" + std::string(authority);
    kept.path = kept_path(path);
    return true;
}

std::string external_url_flag::shown(const value&) {
    return "none: the links name paths alone";
}

bool route_prefix_flag::read(std::string_view text, value& kept, const flag_row& row,
                             std::string& error) {
    if (text.empty() || text.front() != '/') {
        error = std::string(row.name) + " takes a path that starts with /, not " +
                (text.empty() ? std::string("nothing") : std::string(text));
        return false;
    }
    if (std::string fault = path_fault(text); !fault.empty()) {
        error = std::string(row.name) + ": " + fault;
        return false;
    }
    // "/" is kept as a set but empty value, which differs from not being set: route_prefix then
    // answers "" even when the external URL has a path.
    kept = kept_path(text);
    return true;
}

std::string route_prefix_flag::shown(const value&) {
    return "the path of --web.external-url, else /";
}

std::string_view route_prefix(const exporter_options& options) {
    return options.route_prefix ? std::string_view(*options.route_prefix)
                                : std::string_view(options.external_url.path);
}

std::string_view link_prefix(const exporter_options& options) {
    // The origin decides, not the path: an external URL at the root has an empty path, and its
    // links must start with "" even when the route prefix is "/status".
    return options.external_url.origin.empty() ? route_prefix(options)
                                               : std::string_view(options.external_url.path);
}

std::string own_url(const exporter_options& options) {
    // Without an external URL the origin is empty and the route prefix is left, which is "" when
    // that is not given either.
    return options.external_url.origin + std::string(link_prefix(options));
}

bool read_listen_address(std::string_view text, listen_address& address, std::string& error) {
    // The last colon is the one before the port, so "[::1]:10121" splits after the bracket. A bare
    // "::1" splits into the host ":" and the port "1", and the colon left in the host brings the
    // message about brackets below.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        error = "--web.listen-address takes ADDR:PORT or :PORT, not " + std::string(text);
        return false;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    unsigned number = 0;
    if (!read_count(port, 0, 65535, number)) {
        error = "--web.listen-address: the port of " + std::string(text) +
                " is not a number from 0 to 65535";
        return false;
    }
    // The size test also keeps front() and back() off an empty host, which ":10121" has and which
    // means every address. Unlike authority_fault, this drops the brackets, so the address is kept
    // bare.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (!is_ipv6_text(host)) {
            error = "--web.listen-address: no IPv6 address in the brackets of " + std::string(text);
            return false;
        }
    } else if (host.find_first_of("[]:") != std::string_view::npos) {
        error = "--web.listen-address: an IPv6 address goes in brackets: [ADDRESS]:PORT";
        return false;
    }
    address.host.assign(host);
    // The cast loses nothing, as read_count has held the number to 65535.
    address.port = static_cast<std::uint16_t>(number);
    return true;
}

// Works from left to right and stops at the first mistake, or at --help or --version, so what
// follows those is not checked. `line.kind` starts as refused, so an error return has only to see
// that `line.error` is filled.
command_line read_command_line(int argc, const char* const* argv) {
    command_line line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--help" || word == "-h") {
            line.kind = command_kind::help;
            return line;
        }
        if (word == "--version") {
            line.kind = command_kind::version;
            return line;
        }
        // Only the first = splits the word; later ones belong to the value, as in
        // --servers.file=a=b.yml.
        const std::size_t equals = word.find('=');
        const std::string_view name = word.substr(0, equals);
        const auto named = [](std::string_view wanted) {
            return std::find_if(
                std::begin(flag_rows), std::end(flag_rows),
                [wanted](const flag_row& candidate) { return candidate.name == wanted; });
        };
        const flag_row* row = named(name);
        bool negated = false;
        // --no-NAME, alone, turns a switch off.
        if (row == std::end(flag_rows) && name.substr(0, 5) == "--no-" &&
            equals == std::string_view::npos) {
            // "--no-config.check" is looked up as "--config.check". A row that takes a value has
            // no such form and is put back to not found, which gives the unknown flag message.
            row = named("--" + std::string(name.substr(5)));
            negated = true;
            if (row != std::end(flag_rows) && row->takes_value) {
                row = std::end(flag_rows);
            }
        }
        if (row == std::end(flag_rows)) {
            line.error = "unknown flag or argument: " + std::string(name);
            return line;
        }
        std::string_view value;
        // A switch does not take the next word: in "--config.check false" the "false" is read as
        // an argument of its own and refused.
        if (!row->takes_value && equals == std::string_view::npos) {
            value = negated ? "false" : "true";
        } else if (equals != std::string_view::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < argc) {
            // The next word is the value as it stands, even when it starts with a dash. The step
            // of `i` keeps the loop from reading it again as a flag.
            value = argv[++i];
        } else {
            line.error = std::string(name) + " needs a value";
            return line;
        }
        // The row hands the text to its kind's read, which fills `line.error` when it refuses.
        if (!row->apply(value, line.options, *row, line.error)) {
            return line;
        }
    }
    // Only now is it known which repeatable flags were left out. Runs for the whole table, though
    // most kinds do nothing here.
    for (const flag_row& row : flag_rows) {
        row.finish(line.options);
    }
    // The one place that sets `run`, reached only when each word was accepted.
    line.kind = command_kind::run;
    return line;
}

std::string exporter_help_text() {
    const std::string port = std::to_string(default_server_port);
    std::string text = "Usage: status-query-exporter [flags]\n\n";
    append_wrapped(text,
                   "Serves Prometheus: GET /probe?target=HOST[:PORT] sends one status query to "
                   "the server (port " +
                       port +
                       " when left out) and answers with probe_success, probe_duration_seconds, "
                       "status_query_users, status_query_max_users and, on failure, "
                       "status_query_failure{reason=\"...\"}. GET /metrics gives the "
                       "exporter's own metrics.",
                   0, 0);
    text += "\nFlags (--name=value or --name value):\n";
    for (const flag_row& row : flag_rows) {
        // A switch has no value to show, so its name stands alone. The default comes from freshly
        // made options and not from the command line, so the help reads the same whatever flags
        // stand before --help: --probe.cache ends in "(default 0s)".
        append_flag(text,
                    row.takes_value ? std::string(row.name) + "=" + std::string(row.placeholder)
                                    : std::string(row.name),
                    std::string(row.help) + " (default " + row.shown(exporter_options{}) + ")");
    }
    // These two are handled by read_command_line itself and have no row, so they are added by
    // hand.
    append_flag(text, "-h, --help", "this text");
    append_flag(text, "--version", "the version");
    text += '\n';
    append_wrapped(text,
                   "A DURATION is seconds (15, 0.5) or a duration as Go writes one (1m30s, "
                   "500ms; units ns, us, ms, s, m, h).",
                   0, 0);
    text += '\n';
    append_wrapped(text,
                   "A probe takes at most the scrape's X-Prometheus-Scrape-Timeout-Seconds less "
                   "the offset, and never more than " +
                       std::to_string(reply_wait_ms / 1000) + " seconds, the name lookup included.",
                   0, 0);
    return text;
}
