// The names a web configuration gives for its certificates, read beside it,
// by the rules of the system the tests are built for (under Wine, Windows').
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "exporter/core/file_name.h"

namespace {

struct beside_case {
    const char* naming_file;
    const char* name;
    const char* expected;
};

void expect_cases(const std::initializer_list<beside_case>& cases) {
    for (const beside_case& one : cases) {
        EXPECT_EQ(name_beside(one.naming_file, one.name), one.expected)
            << one.name << " beside " << one.naming_file;
    }
}

TEST(FileName, RelativeNamesGoBesideTheNamingFileAbsoluteOnesStay) {
    expect_cases({
        {"/etc/status-query/web.yml", "cert.pem", "/etc/status-query/cert.pem"},
        {"/etc/status-query/web.yml", "tls/cert.pem", "/etc/status-query/tls/cert.pem"},
        {"/etc/status-query/web.yml", "/srv/cert.pem", "/srv/cert.pem"},
        {"web.yml", "cert.pem", "cert.pem"},
        {"conf/web.yml", "cert.pem", "conf/cert.pem"},
        {"/web.yml", "cert.pem", "/cert.pem"},
        {"/etc/web.yml", "", ""},
    });
}

TEST(FileName, FollowsTheSystemsSeparators) {
    if (std::filesystem::path::preferred_separator == '\\') {
        // The installer's folder: a path split at / alone looked for the
        // certificate in the service's working folder.
        expect_cases({
            {R"(C:\ProgramData\status-query\web.yml)", "cert.pem",
             R"(C:\ProgramData\status-query\cert.pem)"},
            {R"(C:\ProgramData\status-query\web.yml)", R"(tls\cert.pem)",
             R"(C:\ProgramData\status-query\tls\cert.pem)"},
            {"C:/ProgramData/status-query/web.yml", "cert.pem",
             "C:/ProgramData/status-query/cert.pem"},
            {R"(C:\ProgramData\web.yml)", R"(D:\certs\cert.pem)", R"(D:\certs\cert.pem)"},
            {R"(C:\ProgramData\web.yml)", R"(\certs\cert.pem)", R"(\certs\cert.pem)"},
            {R"(C:\ProgramData\web.yml)", "D:cert.pem", "D:cert.pem"},
            {"C:web.yml", "cert.pem", "C:cert.pem"},
            {R"(\\host\share\web.yml)", "cert.pem", R"(\\host\share\cert.pem)"},
        });
    } else {
        // A backslash is a name's own character here.
        expect_cases({
            {R"(/etc/a\b/web.yml)", "cert.pem", R"(/etc/a\b/cert.pem)"},
            {R"(C:\ProgramData\web.yml)", "cert.pem", "cert.pem"},
            {"/etc/web.yml", "C:cert.pem", "/etc/C:cert.pem"},
        });
    }
}

}  // namespace
