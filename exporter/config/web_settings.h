// The web configuration in force (--web.config.file): the file read and
// checked, the certificates and keys it names loaded into a TLS context, and
// whatever each answer needs of it. A reload builds new settings whole and
// puts them in place of the old at once; settings in use never change, so a
// connection keeps the TLS context it was accepted with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "exporter/config/file_stamp.h"
#include "exporter/config/watched_file.h"
#include "exporter/core/asio.h"
#include "exporter/core/web_config.h"

struct web_settings {
    web_config config;
    std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
};

// Reads `file` and everything it names; relative names are read beside the
// file. Returns null with `error` (one line) when any of it cannot be read
// or used.
std::shared_ptr<const web_settings> load_web_settings(const std::string& file, std::string& error);

// Whether the peer's certificate has a subject alternative name (DNS, IP,
// e-mail or URI) that is exactly one of `allowed`.
bool peer_has_allowed_name(SSL* connection, const std::vector<std::string>& allowed);

// The settings now in force, and what reads them again: on SIGHUP, on
// /-/reload, and when the file or one it names has changed.
class web_settings_source : public watched_file<web_settings> {
  public:
    // No file: plain HTTP, no passwords, never reloaded.
    explicit web_settings_source(std::string file);

    // Reads the file the first time. Returns false with `error`.
    bool load(std::string& error);

    bool reload(std::string& error) override;

    bool configured() const {
        return !file_.empty();
    }
    const std::string& file() const {
        return file_;
    }

  private:
    bool changed() const override;
    std::vector<file_stamp> stamps_of(const web_settings& settings) const;

    const std::string file_;
    std::vector<file_stamp> stamps_;
};
