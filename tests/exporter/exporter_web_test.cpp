// The exporter as Prometheus's operators run it: a web configuration with
// TLS, client certificates, passwords, headers and a rate limit, read again
// when it changes; the health pages; the logs in both formats; a probe's
// debug page; the process metrics and the lookup's time.
#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/exporter_fixture.h"
#include "support/raw_connection.h"
#include "support/tls_client.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A bcrypt hash of `password`, of the least cost bcrypt takes unless told,
// to keep the tests quick; `prefix` names the variant ($2a$, $2b$ or $2y$).
std::string bcrypt_of(const std::string& password, const char* prefix = "$2y$",
                      unsigned long cost = 4) {
    // Filled with the variant's prefix, the cost and a random salt, which crypt_r then reads as
    // its settings.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Given no random bytes, libcrypt draws its own from the system, so two calls with the same
    // password return different hashes. An unknown prefix or a cost out of range gives null here
    // and an empty string to the caller.
    if (crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof salt) == nullptr) {
        return {};
    }
    // On the heap, as crypt_data is tens of kilobytes long.
    auto work = std::make_unique<crypt_data>();
    // crypt_r wants the structure cleared before its first use.
    std::memset(work.get(), 0, sizeof(crypt_data));
    // The result points into `work`, so it has to be copied into the returned string before `work`
    // goes. Where a hash cannot be made, libcrypt may return a short string that starts with an
    // asterisk instead of null; a caller that depends on the variant should look at the prefix, as
    // TakesEveryBcryptPrefix does.
    const char* made = crypt_r(password.c_str(), salt, work.get());
    return made != nullptr ? made : "";
}

// The Authorization field of "USER:PASSWORD", as a client sends it.
std::string basic(const std::string& user_and_password) {
    // Base64 writes four characters for every three bytes begun, and EVP_EncodeBlock adds a
    // terminating zero. "scraper:right" is 13 bytes: (13 + 2) / 3 is 5 groups, so 20 characters
    // and a buffer of 21.
    std::string encoded(4 * ((user_and_password.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(user_and_password.data()),
                        static_cast<int>(user_and_password.size()));
    // The returned length leaves out the terminating zero, so this cuts it off; left in, it would
    // end up inside the header field.
    encoded.resize(static_cast<std::size_t>(length));
    return "Basic " + encoded;
}

// A CA, a server certificate for 127.0.0.1 and a client certificate it
// signed, and a client certificate it did not; made once, with openssl.
class certificates {
  public:
    // A constructor cannot fail a test by itself, so a failure leaves `made` false and returns
    // early. SetUp then fails each test with `error`.
    certificates() {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char pattern[] = "/tmp/status-query-web-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        folder = pattern;
        // Each step runs in a shell of its own, so the change of folder has to be repeated for
        // each; the steps name their files without a path.
        const std::string at = "cd " + folder + " && ";
        const std::string quiet = " >/dev/null 2>&1";
        // The order matters: the CA comes first because later steps sign with ca.crt and ca.key,
        // and each request comes before the step that signs it. Signing drops a request's
        // extensions unless told to copy them, and then the certificates would lack the
        // subjectAltName that the checks of addresses and allowed names need. The stranger signs
        // itself but bears the same name as the real client, so only the signature tells the two
        // apart.
        const std::string steps[] = {
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=test-ca -keyout ca.key -out ca.crt",
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout server.key -out server.csr",
            "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
            "-copy_extensions copy -out server.crt",
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=scraper "
            "-addext subjectAltName=DNS:scraper.example.org -keyout client.key -out client.csr",
            "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
            "-copy_extensions copy -out client.crt",
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=stranger -addext subjectAltName=DNS:scraper.example.org "
            "-keyout stranger.key -out stranger.crt",
            // An RSA server certificate, for the suites of RSA key exchange.
            "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout rsa.key -out rsa.csr",
            "openssl x509 -req -in rsa.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
            "-copy_extensions copy -out rsa.crt",
            // A second server certificate, for the rotation.
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=rotated "
            "-addext subjectAltName=IP:127.0.0.1 -keyout rotated.key -out rotated.csr",
            "openssl x509 -req -in rotated.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
            "-copy_extensions copy -out rotated.crt",
        };
        // Stops at the first failure, since later steps build on the files of earlier ones. The
        // openssl output is discarded, so the failed command is what there is to go by.
        for (const std::string& step : steps) {
            if (std::system((at + step + quiet).c_str()) != 0) {
                made = false;
                error = "openssl failed: " + step;
                return;
            }
        }
        made = true;
    }
    ~certificates() {
        // The folder's name is empty if mkdtemp failed, and then there is nothing to remove. The
        // error code overload keeps a failed removal from throwing out of the destructor.
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }
    std::string path(const std::string& name) const {
        return folder + "/" + name;
    }
    // Set as soon as the folder exists, even if a later openssl step fails, so that the destructor
    // still removes what was made.
    std::string folder;
    // True only once every step has succeeded.
    bool made = false;
    std::string error;
};

// Runs the exporter with a web configuration. The tests share one set of certificates, and
// write_config puts web.yml into the same folder, so a configuration can name its certificates and
// keys by bare file names. Each test writes web.yml anew before it starts the exporter, and so
// depends on nothing that an earlier test left there.
class ExporterEndToEndWeb : public ExporterEndToEnd {
  protected:
    // Once for the whole suite, as the openssl runs would be slow to repeat for each test.
    static void SetUpTestSuite() {
        files = new certificates();
    }
    static void TearDownTestSuite() {
        delete files;
        files = nullptr;
    }
    void SetUp() override {
        // A failed assertion in SetUp keeps the test's body from running, so no test goes on
        // without its certificates.
        ASSERT_TRUE(files->made) << files->error;
    }

    // Writes `text` as the web configuration; returns its path.
    static std::string write_config(const std::string& text) {
        const std::string path = files->path("web.yml");
        const std::string temporary = path + ".new";
        // The stream is a temporary, closed and flushed at the end of this statement. That has to
        // happen before the rename, or the exporter could read a file that lacks its end.
        std::ofstream(temporary) << text;
        // Whole, as an operator's editor or config tool would leave it.
        std::rename(temporary.c_str(), path.c_str());
        return path;
    }

    // `extra` goes into the same YAML mapping, so its lines need an indent of two spaces and a
    // newline at the end. Sections of the top level are appended to the result by the caller.
    static std::string tls_section(const std::string& extra = {}) {
        return "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n" + extra;
    }

    // Takes `options` by value, so that the CA can be filled in without changing the caller's
    // copy. The tests expect status 0 where the TLS handshake is refused, since no HTTP answer
    // comes then.
    http_answer https(const std::string& target, const header_list& headers = {},
                      tls_client_options options = {}) {
        options.ca_file = files->path("ca.crt");
        return https_request(exporter_.host, exporter_.port, "GET", target, headers, options);
    }

    // Owned by the suite: made in SetUpTestSuite, deleted in TearDownTestSuite, and null outside
    // them.
    static certificates* files;
};

certificates* ExporterEndToEndWeb::files = nullptr;

TEST_F(ExporterEndToEndWeb, ServesTlsWithPasswordsOnEveryPath) {
    const std::string config =
        write_config(tls_section() + "basic_auth_users:\n  scraper: " + bcrypt_of("right") + "\n");
    const std::string servers = files->path("servers.yml");
    // An empty list is a valid servers file, and enough for /sd to answer with 200.
    std::ofstream(servers) << "[]\n";
    start({"--web.config.file=" + config, "--servers.file=" + servers});
    Responder& server = listen();
    for (const std::string& target :
         {std::string("/metrics"), std::string("/-/healthy"), std::string("/-/ready"),
          std::string("/"), std::string("/sd"), probe_of(server)}) {
        SCOPED_TRACE(target);
        struct Case {
            const char* credentials;  // null: no Authorization field
            unsigned status;
        };
        // An unknown user with a password that would be right for another has to be refused just
        // as a wrong password is.
        const Case cases[] = {
            {nullptr, 401},
            {"scraper:wrong", 401},
            {"stranger:right", 401},
            {"scraper:right", 200},
        };
        for (const Case& c : cases) {
            header_list headers;
            if (c.credentials != nullptr) {
                headers.emplace_back("Authorization", basic(c.credentials));
            }
            // Searching backwards from position 0 can only match at the start, so this is a test
            // for the prefix. An admitted probe answers only after the game server has, so the
            // request runs on another thread while this one plays the server. A refused probe
            // needs no reply and takes the ordinary path below.
            if (target.rfind("/probe", 0) == 0 && c.status == 200) {
                auto answer =
                    std::async(std::launch::async, [&] { return https(target, headers); });
                const std::string reply = status_reply(12, 64);
                serve_one(server, &reply);
                EXPECT_TRUE(has_line(answer.get().body, "status_query_users 12"));
                continue;
            }
            const http_answer page = https(target, headers);
            EXPECT_EQ(page.status, c.status)
                << (c.credentials ? c.credentials : "none") << ": " << page.body;
            if (c.status == 401) {
                // HTTP requires a 401 to carry a challenge, which tells the client how to
                // authenticate.
                EXPECT_EQ(page.field("WWW-Authenticate").rfind("Basic ", 0), 0u);
            }
        }
    }
    expect_quiet(server);  // no probe was sent for a refused request
    // Plain HTTP to the TLS port is told to use HTTPS, and served nothing.
    const http_answer plain = get("/metrics");
    EXPECT_EQ(plain.status, 400u);
    EXPECT_NE(plain.body.find("this port serves HTTPS"), std::string::npos) << plain.body;
}

// Connections that hold a TLS port without finishing a handshake, silent
// or with half a ClientHello, are idle: evicted first at the cap, and ended
// by the header's limit, which counts from the accept.
TEST_F(ExporterEndToEndWeb, HeldTlsHandshakesLeaveRoomForTheScraper) {
    const std::string config =
        write_config(tls_section() + "basic_auth_users:\n  scraper: " + bcrypt_of("right") + "\n");
    // The cap is far below the 400 connections opened next, so room for the scraper has to come
    // from eviction. The header's limit of 3 seconds is short enough to wait out at the end of the
    // test.
    start({"--web.config.file=" + config, "--web.max-connections=50", "--web.header-timeout=3"});
    // A TLS record header announcing a ClientHello that never comes whole.
    const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    // Kept until the test ends, because destroying a connection would give its place back and take
    // the pressure off the cap.
    std::vector<std::unique_ptr<raw_connection>> held;
    for (int i = 0; i < 400; ++i) {
        held.push_back(std::make_unique<raw_connection>(exporter_.host, exporter_.port));
        ASSERT_TRUE(held.back()->open());
        // Half of them, the odd ones, send the start of a hello; the others stay silent. Both
        // kinds have to count as idle.
        if (i % 2 == 1) {
            ASSERT_TRUE(held.back()->send(half_hello));
        }
    }
    // Past the time a connection that only just came is spared.
    std::this_thread::sleep_for(milliseconds(1200));
    // Several times in a row, so that one slot that happened to be free is not enough to pass.
    for (int i = 0; i < 5; ++i) {
        const http_answer page = https("/metrics", {{"Authorization", basic("scraper:right")}});
        EXPECT_EQ(page.status, 200u) << page.body;
    }
    // Whatever a held connection got, it was no plain-text answer.
    for (const auto& connection : held) {
        // Waits for nothing and takes only what has already arrived. An evicted connection may
        // have got nothing at all or some TLS bytes, but never an HTTP status line in the clear.
        const std::string got = connection->receive(milliseconds(0));
        EXPECT_EQ(got.rfind("HTTP/", 0), std::string::npos) << got;
    }
    // A connection that never finishes its handshake ends by the header's
    // limit.
    raw_connection late(exporter_.host, exporter_.port);
    ASSERT_TRUE(late.send(half_hello));
    // Taken after the send, so it starts a little later than the exporter's own clock. The lower
    // bound is therefore 2.5 seconds and not the full 3; it also shows that the connection was not
    // simply closed at once.
    const auto opened = steady_clock::now();
    bool ended = false;
    (void)late.receive(seconds(8), &ended);
    EXPECT_TRUE(ended) << "a half handshake was kept past the header's limit";
    EXPECT_GT(steady_clock::now() - opened, milliseconds(2500));
}

// htpasswd writes $2y$, Python's bcrypt $2b$, older tools $2a$: each is a
// hash of its own to libcrypt, which takes only those it was built with.
TEST_F(ExporterEndToEndWeb, TakesEveryBcryptPrefix) {
    const char* const prefixes[] = {"$2a$", "$2b$", "$2y$"};
    std::string users = "basic_auth_users:\n";
    for (const char* prefix : prefixes) {
        const std::string hash = bcrypt_of("right", prefix);
        // Shows that libcrypt made the variant asked for. Otherwise a failed hash would go into
        // the file and the failure would look like one of the exporter's.
        ASSERT_EQ(hash.rfind(prefix, 0), 0u) << hash;
        // The third character is the variant's letter, so "$2a$" gives the user scrapera. Separate
        // users let one start of the exporter cover the three variants.
        users += "  scraper" + std::string(prefix).substr(2, 1) + ": " + hash + "\n";
    }
    start({"--web.config.file=" + write_config(tls_section() + users)});
    for (const char* prefix : prefixes) {
        const std::string user = "scraper" + std::string(prefix).substr(2, 1);
        SCOPED_TRACE(user);
        EXPECT_EQ(https("/-/healthy", {{"Authorization", basic(user + ":right")}}).status, 200u);
        EXPECT_EQ(https("/-/healthy", {{"Authorization", basic(user + ":wrong")}}).status, 401u);
    }
}

TEST_F(ExporterEndToEndWeb, AFreshRightPasswordGetsThroughAFloodOfWrongOnes) {
    // Hashes of the usual cost, so that the flood keeps every check busy.
    std::string users = "basic_auth_users:\n  scraper: " + bcrypt_of("right", "$2y$", 10) + "\n";
    // Each of the three later requests needs a user of its own, since a password accepted once may
    // be remembered and then skip the slow check.
    for (int k = 1; k <= 3; ++k) {
        users += "  fresh" + std::to_string(k) + ": " + bcrypt_of("right", "$2y$", 10) + "\n";
    }
    // Without a tls_server_config the port speaks plain HTTP, which keeps handshakes out of the
    // load.
    start({"--web.config.file=" + write_config(users)});
    // 64 connections from another address, each a new wrong password for a
    // user of the file or for one it does not have, one after another.
    std::atomic<bool> flooding{true};
    std::atomic<int> let_in{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> flood;
    for (int c = 0; c < 64; ++c) {
        // `c` is copied, as the loop changes it; the rest is shared by reference, so the threads
        // must be joined before these locals go. An assertion that returned early between here and
        // the join would destroy running threads and end the whole program, so the checks in
        // between are EXPECTs.
        flood.emplace_back([&, c] {
            for (int n = 0; flooding; ++n) {
                // Known and unknown users take turns, so that neither kind of refusal is a cheap
                // way past the check.
                const std::string user = n % 2 == 0 ? "scraper" : "nobody";
                const http_answer page = http_request(
                    exporter_.host, exporter_.port, "GET", "/metrics",
                    {{"Authorization",
                      basic(user + ":wrong-" + std::to_string(c) + "-" + std::to_string(n))}},
                    "127.0.0.2");
                (page.status == 200 ? let_in : refused) += 1;
            }
        });
    }
    // Gives the flood time to fill the queue of checks before the first right password arrives.
    std::this_thread::sleep_for(milliseconds(500));
    // Each user's first request, so its password is not yet remembered.
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const http_answer page =
            get("/metrics", {{"Authorization", basic("fresh" + std::to_string(k) + ":right")}});
        EXPECT_EQ(page.status, 200u) << page.body;
        std::this_thread::sleep_for(milliseconds(200));
    }
    // Each thread sees this after its current request, so the joins below wait for one answer each
    // at most.
    flooding = false;
    for (std::thread& one : flood) {
        one.join();
    }
    // Not one wrong password may be let in, however busy the checks are.
    EXPECT_EQ(let_in.load(), 0);
    // With 64 threads, more than 64 refusals mean that at least one of them came round again, so
    // the flood was really being answered.
    EXPECT_GT(refused.load(), 64);
}

TEST_F(ExporterEndToEndWeb, ChecksClientCertificatesAsTheirPolicySays) {
    struct Client {
        const char* name;
        const char* cert;  // null: none
        const char* key;
    };
    const Client none{"no certificate", nullptr, nullptr};
    const Client signed_by_ca{"the CA's client", "client.crt", "client.key"};
    const Client stranger{"a stranger's", "stranger.crt", "stranger.key"};
    struct Case {
        const char* policy;
        Client client;
        bool served;
    };
    const std::string verify = "  client_ca_file: ca.crt\n";
    // The policies differ in two things, whether a certificate must be sent and whether it must be
    // signed by the CA. RequireAnyClientCert asks only for the first, so the stranger gets in
    // there; VerifyClientCertIfGiven asks only for the second, so a client without one gets in but
    // the stranger does not.
    const Case cases[] = {
        {"RequireAndVerifyClientCert", none, false},
        {"RequireAndVerifyClientCert", signed_by_ca, true},
        {"RequireAndVerifyClientCert", stranger, false},
        {"VerifyClientCertIfGiven", none, true},
        {"VerifyClientCertIfGiven", stranger, false},
        {"RequireAnyClientCert", none, false},
        {"RequireAnyClientCert", stranger, true},
        {"NoClientCert", none, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + ", " + c.client.name);
        // True for the two policies that check a signature, which need client_ca_file. The other
        // two are started without it.
        const bool verifies = std::string(c.policy).find("Verify") != std::string::npos;
        start({"--web.config.file=" +
               write_config(tls_section("  client_auth_type: " + std::string(c.policy) + "\n" +
                                        (verifies ? verify : "")))});
        tls_client_options options;
        if (c.client.cert != nullptr) {
            options.cert_file = files->path(c.client.cert);
            options.key_file = files->path(c.client.key);
        }
        const http_answer page = https("/-/healthy", {}, options);
        // A refused certificate ends the TLS connection before any HTTP answer, hence 0 and not
        // 401 or 403.
        EXPECT_EQ(page.status, c.served ? 200u : 0u) << page.body;
        // The next round starts an exporter of its own with another policy.
        stop();
    }
    // Only the names listed are let in.
    for (const char* allowed : {"scraper.example.org", "other.example.org"}) {
        SCOPED_TRACE(allowed);
        // The client's certificate is signed by the CA and bears scraper.example.org in both
        // rounds, so the list of names alone decides.
        start({"--web.config.file=" +
               write_config(tls_section("  client_auth_type: RequireAndVerifyClientCert\n" +
                                        verify + "  client_allowed_sans: [" + allowed + "]\n"))});
        tls_client_options options;
        options.cert_file = files->path("client.crt");
        options.key_file = files->path("client.key");
        EXPECT_EQ(https("/-/healthy", {}, options).status,
                  std::string(allowed) == "scraper.example.org" ? 200u : 0u);
        stop();
    }
}

TEST_F(ExporterEndToEndWeb, KeepsToTheTlsVersionsAndAddsTheHeaders) {
    start({"--web.config.file=" +
           write_config(tls_section("  min_version: TLS13\n") +
                        "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                        "    Strict-Transport-Security: max-age=31536000\n")});
    tls_client_options old;
    // Offers nothing above TLS 1.2, so with a minimum of TLS 1.3 there is no version in common and
    // the handshake has to fail.
    old.max_version = TLS1_2_VERSION;
    EXPECT_EQ(https("/-/healthy", {}, old).status, 0u) << "TLS 1.2 was taken";
    const http_answer page = https("/-/healthy");
    EXPECT_EQ(page.status, 200u) << page.body;
    EXPECT_EQ(page.field("X-Frame-Options"), "deny");
    EXPECT_EQ(page.field("Strict-Transport-Security"), "max-age=31536000");
}

TEST_F(ExporterEndToEndWeb, OffersOnlyForwardSecretAeadSuitesUnlessTheFileNamesOthers) {
    // With an RSA certificate the refused suites are ruled out by the exporter's choice. With the
    // ECDSA one, suites that need an RSA key would fail in any case and the test would show
    // nothing.
    const std::string rsa = "tls_server_config:\n  cert_file: rsa.crt\n  key_file: rsa.key\n";
    start({"--web.config.file=" + write_config(rsa)});
    struct Case {
        const char* suite;  // OpenSSL's name, offered alone over TLS 1.2
        bool taken;
    };
    const Case cases[] = {
        {"AES256-SHA256", false},            // RSA key exchange and CBC
        {"AES128-GCM-SHA256", false},        // RSA key exchange
        {"ECDHE-RSA-AES256-SHA384", false},  // CBC
        {"ECDHE-RSA-AES128-SHA", false},     // CBC
        {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA-AES256-GCM-SHA384", true},
        {"ECDHE-RSA-CHACHA20-POLY1305", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suite);
        tls_client_options options;
        // TLS 1.3 has suites of its own that this list does not govern. Without the cap the
        // handshake would settle on 1.3 and succeed whatever suite was named.
        options.max_version = TLS1_2_VERSION;
        options.ciphers = c.suite;
        const http_answer page = https("/-/healthy", {}, options);
        EXPECT_EQ(page.status, c.taken ? 200u : 0u) << page.body;
    }
    EXPECT_EQ(https("/-/healthy").status, 200u) << "TLS 1.3 refused";
    stop();

    // The file's own list is the operator's choice, as Go's is.
    start({"--web.config.file=" +
           write_config(rsa + "  cipher_suites: [TLS_RSA_WITH_AES_256_CBC_SHA256]\n")});
    tls_client_options old;
    old.max_version = TLS1_2_VERSION;
    // The same suite as in the file, which uses the standard's name where OpenSSL uses its own. It
    // was refused in the first case above, so only the file can have let it in.
    old.ciphers = "AES256-SHA256";
    EXPECT_EQ(https("/-/healthy", {}, old).status, 200u);
}

TEST_F(ExporterEndToEndWeb, ReadsTheFileAgainWhenItChangesAndKeepsTheLastGoodOne) {
    const std::string users = "basic_auth_users:\n  scraper: ";
    const std::string config = write_config(tls_section() + users + bcrypt_of("right") + "\n");
    start({"--web.config.file=" + config});
    const header_list right = {{"Authorization", basic("scraper:right")}};
    const header_list newer = {{"Authorization", basic("scraper:newer")}};
    ASSERT_EQ(https("/-/healthy", right).status, 200u);

    // A new password and a new certificate, seen without a restart.
    write_config("tls_server_config:\n  cert_file: rotated.crt\n  key_file: rotated.key\n" + users +
                 bcrypt_of("newer") + "\n");
    const auto changed = steady_clock::now();
    // Nothing tells the exporter to read the file here; it has to notice the change itself. The
    // loop ends on success or after 10 seconds, and the checks below decide which it was.
    while (https("/-/healthy", newer).status != 200 &&
           steady_clock::now() - changed < seconds(10)) {
        std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_EQ(https("/-/healthy", newer).status, 200u);
    // This password was accepted before the change, so it also shows that a remembered password
    // does not outlive the file that allowed it.
    EXPECT_EQ(https("/-/healthy", right).status, 401u);

    // A broken file keeps the settings in force, and says so.
    write_config("tls_server_config: [broken\n");
    ask_to_read_again();
    const std::string failed =
        "status_query_exporter_config_last_reload_successful{config=\"web\"} 0";
    const auto broken = steady_clock::now();
    // Asks with the newer password, as the settings from before the broken file must still be in
    // force for /metrics to answer at all.
    while (!has_line(https("/metrics", newer).body, failed) &&
           steady_clock::now() - broken < seconds(10)) {
        std::this_thread::sleep_for(milliseconds(200));
    }
    const http_answer metrics = https("/metrics", newer);
    EXPECT_TRUE(has_line(metrics.body, failed)) << metrics.body;
    EXPECT_EQ(https("/-/healthy", newer).status, 200u);

    // POST /-/reload reads it again too.
    write_config(tls_section() + users + bcrypt_of("right") + "\n");
    // Calls https_request directly because https() only sends GET. The newer password is the valid
    // one until the reload is done.
    const http_answer reloaded = https_request(exporter_.host, exporter_.port, "POST", "/-/reload",
                                               newer, {files->path("ca.crt"), "", "", 0, 0, ""});
    EXPECT_EQ(reloaded.status, 200u) << reloaded.body;
    // No polling this time: the new settings have to be in force once the POST is answered.
    EXPECT_EQ(https("/-/healthy", right).status, 200u);
    EXPECT_TRUE(has_line(https("/metrics", right).body,
                         "status_query_exporter_config_last_reload_successful{config=\"web\"} 1"));
}

// --config.check reads the files as a start does, so a reload can be refused
// before the exporter is told to read them.
TEST_F(ExporterEndToEndWeb, RefusesAFileItCannotReadAtStartAndWhenChecked) {
    // `error` is a piece of text that the message on stderr has to contain.
    struct Case {
        const char* name;
        std::string config;
        std::string servers;
        const char* error;
    };
    const std::string listed = "- targets: [127.0.0.1:5121]\n  labels: {site: eu}\n";
    const Case cases[] = {
        {"an unknown key", "tls_server_config:\n  certfile: x\n", listed, "has no key certfile"},
        {"a missing certificate", "tls_server_config:\n  cert_file: none.crt\n  key_file: x\n",
         listed, "cannot read cert_file"},
        {"a key of another certificate",
         "tls_server_config:\n  cert_file: server.crt\n  key_file: client.key\n", listed,
         "the key does not belong to the certificate"},
        {"a servers file that is no list of groups", tls_section(), "targets: [127.0.0.1]\n",
         "cannot read the servers file"},
        {"a listed server off the allow-list", tls_section(), "- targets: [192.0.2.7:5121]\n",
         "192.0.2.7:5121: not on the allow-list"},
    };
    const std::string servers = files->path("servers.yml");
    // Writes both files afresh for each run and waits for the exporter to exit, so it suits only
    // runs that end by themselves. `first` chooses between a real start and a check.
    const auto run_with = [&](const Case& c, const std::string& first) {
        std::ofstream(servers) << c.servers;
        return run_exporter({first, "--web.config.file=" + write_config(c.config),
                             "--servers.file=" + servers, "--probe.allow=127.0.0.0/8"});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same message and exit status are expected from both, so that a check can stand in
        // for a start. Port 0 lets the system pick a free port.
        for (const char* first : {"--web.listen-address=127.0.0.1:0", "--config.check"}) {
            SCOPED_TRACE(first);
            const finished_run run = run_with(c, first);
            // 1 stands for files that cannot be used; a bad command line exits with 2, as
            // RefusesBadLogFlagsAndWhatTheBuildCannotDo shows.
            EXPECT_EQ(run.exit_status, 1);
            EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("listening on"), std::string::npos) << run.err;
        }
    }
    // Only checked and not started, since an exporter with good files would keep running and
    // run_with would not return.
    const finished_run good =
        run_with({"both files readable", tls_section(), listed, ""}, "--config.check");
    EXPECT_EQ(good.exit_status, 0);
    EXPECT_EQ(good.err, "");
}

TEST_F(ExporterEndToEndWeb, LimitsTheRateAsTheFileSays) {
    // With an interval of an hour no request is given back during the test, so the third one is
    // refused however slowly the test runs.
    start({"--web.config.file=" + write_config("rate_limit:\n  interval: 1h\n  burst: 2\n")});
    EXPECT_EQ(get("/-/healthy").status, 200u);
    EXPECT_EQ(get("/-/healthy").status, 200u);
    const http_answer refused = get("/-/healthy");
    EXPECT_EQ(refused.status, 429u);
    EXPECT_NE(refused.body.find("too many requests"), std::string::npos) << refused.body;
}

TEST_F(ExporterEndToEndWeb, AStrangerSpendsItsOwnRateLimitAndNotTheScrapers) {
    start(
        {"--web.config.file=" + write_config("basic_auth_users:\n  scraper: " + bcrypt_of("right") +
                                             "\nrate_limit:\n  interval: 1h\n  burst: 3\n")});
    const header_list right = {{"Authorization", basic("scraper:right")}};
    const header_list wrong = {{"Authorization", basic("scraper:wrong")}};
    const auto from = [this](const char* source, const header_list& headers) {
        return http_request(exporter_.host, exporter_.port, "GET", "/-/healthy", headers, source);
    };
    // Spends the first of the scraper's three and makes its password known as right, which the
    // request from the stranger's address relies on later.
    EXPECT_EQ(from("127.0.0.1", right).status, 200u);
    // A stranger with no password: its own three, then 429, with or without
    // a password, which is not checked then.
    for (const unsigned status : {401u, 401u, 401u, 429u, 429u}) {
        const http_answer page = from("127.0.0.2", {});
        EXPECT_EQ(page.status, status) << page.body;
        if (status == 429) {
            EXPECT_EQ(page.field("Retry-After"), "1");
        }
    }
    // 429 and not 401: this address has spent its three, and that is decided before the password
    // is looked at.
    EXPECT_EQ(from("127.0.0.2", wrong).status, 429u);
    // The scraper's password, known right, passes at the stranger's address
    // too (a shared NAT, say); another stranger has its own bucket.
    EXPECT_EQ(from("127.0.0.2", right).status, 200u);
    EXPECT_EQ(from("127.0.0.3", wrong).status, 401u);
    // The scraper's own three, and no more.
    EXPECT_EQ(from("127.0.0.1", right).status, 200u);
    EXPECT_EQ(from("127.0.0.1", right).status, 429u);
}

// What needs no web configuration, on both builds.
TEST_F(ExporterEndToEnd, ServesTheHealthPagesTheDebugPageAndTheProcessMetrics) {
    start();
    for (const char* page : {"/-/healthy", "/-/ready"}) {
        const http_answer answer = get(page);
        EXPECT_EQ(answer.status, 200u) << page;
        EXPECT_NE(answer.body.find("status-query-exporter is"), std::string::npos) << page;
    }
    // A reload changes the exporter's state, so a plain GET must not set it off.
    EXPECT_EQ(get("/-/reload").status, 405u);

    Responder& server = listen();
    // Asks for localhost and not for the address, so that there is a name to look up and a lookup
    // time to report.
    auto debug = get_later(probe_of(server, "localhost") + "&debug=true");
    const std::string reply = status_reply(12, 64);
    serve_one(server, &reply);
    const http_answer page = debug.get();
    EXPECT_EQ(page.content_type, "text/plain; charset=utf-8");
    for (const char* part : {"Logs for the probe:", "msg=\"looked the name up\" address=127.0.0.1",
                             "bytes=\"42 4e 58 49\"", "msg=\"received a reply\" length=12",
                             "msg=\"probe succeeded\" outcome=complete",
                             "Metrics that would have been returned:", "\nstatus_query_users 12\n",
                             "\nprobe_dns_lookup_time_seconds "}) {
        EXPECT_NE(page.body.find(part), std::string::npos) << part << "\n" << page.body;
    }
    auto numeric = get_later(probe_of(server));
    serve_one(server, &reply);
    EXPECT_EQ(numeric.get().body.find("probe_dns_lookup_time_seconds"), std::string::npos)
        << "a lookup time for an address";
    // Debug probes are probes like any other: counted, and shared.
    std::vector<std::future<http_answer>> debugs;
    // Five requests for one target at the same time should cost the server a single query, with
    // the other four sharing its answer.
    for (int i = 0; i < 5; ++i) {
        debugs.push_back(get_later(probe_of(server) + "&debug=true"));
    }
    Datagram query;
    // The query is taken but not answered yet. While it is pending the other requests can join it;
    // an early reply could end the probe before they arrive, and they would then send queries of
    // their own.
    ASSERT_TRUE(receive_datagram(server, query, query_wait));
    const auto waited = steady_clock::now();
    // The newlines on both sides make this match the whole line, so that 4 is not found in 40 or
    // in a help text.
    while (get("/metrics").body.find("\nstatus_query_exporter_probes_shared_total 4\n") ==
               std::string::npos &&
           steady_clock::now() - waited < query_wait) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    // One reply to the sender of the one query has to answer all five requests.
    ASSERT_TRUE(send_datagram(server, query.from, reply));
    for (auto& later : debugs) {
        EXPECT_NE(later.get().body.find("\nstatus_query_users 12\n"), std::string::npos);
    }
    expect_quiet(server);

    const std::string metrics = get("/metrics").body;
    // Finds a sample by the newline before its name and the space after it, which passes over the
    // HELP and TYPE lines and longer names. The 2 skips those two characters. A metric that is
    // absent gives -1, which fails the bounds below.
    const auto value = [&metrics](const std::string& name) {
        const std::size_t at = metrics.find("\n" + name + " ");
        return at == std::string::npos ? -1.0 : std::atof(metrics.c_str() + at + name.size() + 2);
    };
    const double now = static_cast<double>(
        std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    EXPECT_GE(value("process_cpu_seconds_total"), 0);
    EXPECT_GT(value("process_resident_memory_bytes"), 1e6);
    EXPECT_NEAR(value("process_start_time_seconds"), now, 120);
    // One for localhost, one for the address and one for the five debug requests together make 3;
    // the four that joined are counted as shared.
    EXPECT_EQ(value("status_query_exporter_probes_sent_total"), 3);
    EXPECT_EQ(value("status_query_exporter_probes_shared_total"), 4);
    // Wine counts neither a process's handles nor its private bytes.
    if (!runs_under_wine()) {
        EXPECT_GT(value("process_open_fds"), 2);
        EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
        EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
    }
}

TEST_F(ExporterEndToEnd, LogsInBothFormatsAtTheLevelAsked) {
    struct Case {
        const char* flags;
        const char* start;    // how every line opens
        const char* end;      // and ends
        const char* refusal;  // the debug record of a refused request
        const char* failure;  // and of a failed probe
        const char* address;  // its address, before the port
        bool debug;
    };
    // The third case looks for shorter texts without a level, as at info these records must not
    // appear in any form.
    const Case cases[] = {
        {"--log.format=logfmt", "ts=", "", "level=debug msg=\"refused a request\" method=GET",
         "level=debug msg=\"probe failed\" target=127.0.0.1:", "address=127.0.0.1:", true},
        {"--log.format=json", "{\"ts\":\"", "}",
         "\"level\":\"debug\",\"msg\":\"refused a request\",\"method\":\"GET\"",
         "\"level\":\"debug\",\"msg\":\"probe failed\",\"target\":\"127.0.0.1:",
         "\"address\":\"127.0.0.1:", true},
        {"--log.format=logfmt", "ts=", "", "msg=\"refused a request\"", "msg=\"probe failed\"",
         "address=127.0.0.1:", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flags) + (c.debug ? " at debug" : " at info"));
        start({c.flags, c.debug ? "--log.level=debug" : "--log.level=info"});
        // An unknown path gives the refused request that the debug log should record.
        EXPECT_EQ(get("/nothing").status, 404u);
        // Receives the query but never answers, so the probe runs into the timeout of 1 second
        // asked for below.
        Responder& silent = listen();
        (void)get(probe_of(silent), {{"X-Prometheus-Scrape-Timeout-Seconds", "1"}});
        const std::string log = stop_reading_log();
        EXPECT_EQ(log.find(c.refusal) != std::string::npos, c.debug) << log;
        EXPECT_EQ(log.find(c.failure) != std::string::npos, c.debug) << log;
        // A probe that timed out names the address it waited on.
        const std::string address = std::string(c.address) + std::to_string(port_of(silent));
        // The port is this responder's own, so a match means that the record names the very
        // address that was probed.
        EXPECT_EQ(log.find(address) != std::string::npos, c.debug) << log;
        std::size_t begin = 0;
        // Checks the log line by line; a last line without a newline is taken up to the end of the
        // text.
        while (begin < log.size()) {
            const std::size_t end = log.find('\n', begin);
            const std::string line =
                log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            EXPECT_EQ(line.rfind(c.start, 0), 0u) << line;
            // In logfmt `end` is empty and this compares two empty strings; in JSON it compares
            // the line's last character with the closing brace.
            EXPECT_EQ(line.substr(line.size() - std::strlen(c.end)), c.end) << line;
            begin = end == std::string::npos ? log.size() : end + 1;
        }
    }
}

TEST(ExporterCommandLine, RefusesBadLogFlagsAndWhatTheBuildCannotDo) {
    for (const char* flag : {"--log.level=trace", "--log.format=text", "--web.config.file="}) {
        SCOPED_TRACE(flag);
        const finished_run run = run_exporter({flag});
        EXPECT_EQ(run.exit_status, 2);
        // The first newline has to be the last character too, so a message of several lines, such
        // as one followed by the usage text, fails here.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
    // Under Wine the exporter is a Windows build, which has no systemd to take a socket from and
    // has to say so.
    if (runs_under_wine()) {
        const finished_run socket = run_exporter({"--web.systemd-socket"});
        EXPECT_EQ(socket.exit_status, 2);
        EXPECT_NE(socket.err.find("--web.systemd-socket is for Linux"), std::string::npos)
            << socket.err;
    }
}

}  // namespace
