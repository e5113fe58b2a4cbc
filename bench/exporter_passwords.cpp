// A wrong-password flood against status-query-exporter, and right passwords
// asked for in the middle of it.
//
//   exporter-passwords config FILE USERS
//       writes a web configuration whose basic_auth_users are fresh1 to
//       freshUSERS, each with the password "right" as a bcrypt hash of the
//       usual cost (10).
//   exporter-passwords flood HOST PORT PID SECONDS CONNECTIONS MODE
//       CONNECTIONS keep-alive connections from 127.0.0.2, each sending
//       GET /metrics one after another with a wrong password, for SECONDS:
//       MODE "distinct" makes every password a new one, "repeated" sends
//       the same one each time; the user names go round the file's users and
//       one it does not have. From the first second on, once a second, a
//       user of the file not asked for before sends its right password from
//       127.0.0.1 on a connection of its own. Prints one line:
//         flood_requests=N flood_401=N flood_other=N cpu_cores=X
//         right=N right_200=N right_401=N right_other=N right_p50_ms=X right_max_ms=Y
//       cpu_cores is the exporter's (process PID) CPU time over the flood's
//       wall time, from /proc.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exporter/core/asio.h"
#include "support/web_credentials.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using std::chrono::steady_clock;

namespace {

// The process's user and system time, in seconds.
double cpu_seconds(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stoul(field);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

tcp::socket connected_from(asio::io_context& io, const char* source, const tcp::endpoint& to) {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    socket.connect(to);
    return socket;
}

// One request on `socket`; the status, or 0 when it got no answer.
unsigned ask(tcp::socket& socket, boost::beast::flat_buffer& buffer,
             const std::string& authorization) {
    http::request<http::empty_body> request(http::verb::get, "/metrics", 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, authorization);
    boost::system::error_code error;
    http::write(socket, request, error);
    http::response<http::string_body> response;
    if (!error) {
        http::read(socket, buffer, response, error);
    }
    return error ? 0 : response.result_int();
}

int flood(const tcp::endpoint& exporter, const std::string& pid, double seconds, int connections,
          bool distinct) {
    const std::vector<std::string> users = {"fresh1", "fresh2", "fresh3", "nobody"};
    const steady_clock::time_point began = steady_clock::now();
    const steady_clock::time_point end = began + std::chrono::duration_cast<steady_clock::duration>(
                                                     std::chrono::duration<double>(seconds));
    std::atomic<long> sent{0};
    std::atomic<long> refused{0};
    std::atomic<long> other{0};
    const double cpu_before = cpu_seconds(pid);
    std::vector<std::thread> flooders;
    for (int c = 0; c < connections; ++c) {
        flooders.emplace_back([&, c] {
            asio::io_context io;
            boost::beast::flat_buffer buffer;
            std::unique_ptr<tcp::socket> socket;
            for (long n = 0; steady_clock::now() < end; ++n) {
                if (!socket) {
                    try {
                        socket = std::make_unique<tcp::socket>(
                            connected_from(io, "127.0.0.2", exporter));
                    } catch (const std::exception&) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        continue;
                    }
                    buffer.clear();
                }
                const std::string password =
                    distinct ? "wrong-" + std::to_string(c) + "-" + std::to_string(n) : "wrong";
                const unsigned status =
                    ask(*socket, buffer, basic(users[(c + n) % users.size()] + ":" + password));
                sent.fetch_add(1);
                (status == 401 ? refused : other).fetch_add(1);
                if (status == 0) {
                    socket.reset();
                }
            }
        });
    }
    // The right passwords, each of a user not yet asked for.
    std::vector<double> times;
    long right_ok = 0;
    long right_wrong = 0;
    long right_other = 0;
    asio::io_context io;
    for (int k = 1; steady_clock::now() + std::chrono::seconds(1) < end; ++k) {
        std::this_thread::sleep_until(began + std::chrono::seconds(k));
        const steady_clock::time_point asked = steady_clock::now();
        unsigned status = 0;
        try {
            tcp::socket socket = connected_from(io, "127.0.0.1", exporter);
            boost::beast::flat_buffer buffer;
            status = ask(socket, buffer, basic("fresh" + std::to_string(k) + ":right"));
        } catch (const std::exception&) {
        }
        times.push_back(
            std::chrono::duration<double, std::milli>(steady_clock::now() - asked).count());
        if (status == 200) {
            ++right_ok;
        } else if (status == 401) {
            ++right_wrong;
        } else {
            ++right_other;
        }
    }
    for (std::thread& flooder : flooders) {
        flooder.join();
    }
    const double wall = std::chrono::duration<double>(steady_clock::now() - began).count();
    const double cores = (cpu_seconds(pid) - cpu_before) / wall;
    std::sort(times.begin(), times.end());
    std::printf(
        "flood_requests=%ld flood_401=%ld flood_other=%ld cpu_cores=%.2f right=%zu "
        "right_200=%ld right_401=%ld right_other=%ld right_p50_ms=%.1f right_max_ms=%.1f\n",
        sent.load(), refused.load(), other.load(), cores, times.size(), right_ok, right_wrong,
        right_other, times.empty() ? 0.0 : times[times.size() / 2],
        times.empty() ? 0.0 : times.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "config") == 0) {
        std::ofstream out(argv[2]);
        out << "basic_auth_users:\n";
        for (int k = 1; k <= std::atoi(argv[3]); ++k) {
            out << "  fresh" << k << ": " << bcrypt_of("right", "$2y$", 10) << "\n";
        }
        return out ? 0 : 1;
    }
    if (argc == 8 && std::strcmp(argv[1], "flood") == 0) {
        const tcp::endpoint exporter(asio::ip::make_address(argv[2]),
                                     static_cast<unsigned short>(std::atoi(argv[3])));
        return flood(exporter, argv[4], std::atof(argv[5]), std::atoi(argv[6]),
                     std::strcmp(argv[7], "distinct") == 0);
    }
    std::fprintf(stderr,
                 "Usage: %s config FILE USERS\n"
                 "       %s flood HOST PORT PID SECONDS CONNECTIONS distinct|repeated\n",
                 argv[0], argv[0]);
    return 2;
}
