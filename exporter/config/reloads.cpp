// The readings again and what starts them.
#include "exporter/config/reloads.h"

#include <chrono>

#include "exporter/base/logger.h"
#include "exporter/core/target.h"

namespace {

// When a file was last read well, for /metrics; 0 before the first reading.
double epoch_seconds(std::chrono::system_clock::time_point when) {
    return when == std::chrono::system_clock::time_point{}
               ? 0
               : std::chrono::duration<double>(when.time_since_epoch()).count();
}

constexpr std::chrono::seconds watch_interval{2};

}  // namespace

reloads::reloads(const exporter_options& options,
                 std::function<void(const server_list&)> servers_read)
    : servers_read_(std::move(servers_read)) {
    if (!options.web_config_file.empty()) {
        web_ = std::make_unique<web_settings_source>(options.web_config_file);
    }
    if (!options.servers_file.empty()) {
        servers_ = std::make_unique<servers_source>(options.servers_file, options.allowed);
    }
}

bool reloads::load(std::string& error) {
    if (web_ && !web_->load(error)) {
        error = "cannot read the web configuration: " + error;
        return false;
    }
    if (servers_) {
        if (!servers_->reload(error)) {
            error = "cannot read the servers file: " + error;
            return false;
        }
        servers_in_force();
    }
    return true;
}

void reloads::servers_in_force() {
    if (servers_read_) {
        servers_read_(*servers_->current());
    }
}

bool reloads::reload(std::string& error) {
    const std::lock_guard<std::mutex> held(reloading_);
    bool ok = true;
    if (web_) {
        std::string why;
        if (web_->reload(why)) {
            log(log_level::info, "read the web configuration again", {{"file", web_->file()}});
        } else {
            log(log_level::error,
                "the web configuration could not be read again; the settings before it stay",
                {{"file", web_->file()}, {"error", why}});
            error = why;
            ok = false;
        }
    }
    if (servers_) {
        std::string why;
        if (servers_->reload(why)) {
            servers_in_force();
            log(log_level::info, "read the servers file again", {{"file", servers_->file()}});
        } else {
            log(log_level::error,
                "the servers file could not be read again; the list before it stays",
                {{"file", servers_->file()}, {"error", why}});
            error += (error.empty() ? "" : "; ") + why;
            ok = false;
        }
    }
    return ok;
}

void reloads::look_again() {
    if (web_) {
        const std::lock_guard<std::mutex> held(reloading_);
        bool ok = true;
        std::string why;
        if (web_->reload_if_changed(ok, why)) {
            if (ok) {
                log(log_level::info, "the web configuration changed and was read again",
                    {{"file", web_->file()}});
            } else {
                log(log_level::error,
                    "the web configuration changed and cannot be read; the settings before it "
                    "stay",
                    {{"file", web_->file()}, {"error", why}});
            }
        }
    }
    if (servers_) {
        const std::lock_guard<std::mutex> held(reloading_);
        bool ok = true;
        std::string why;
        if (servers_->reload_if_changed(ok, why)) {
            if (ok) {
                servers_in_force();
                log(log_level::info, "the servers file changed and was read again",
                    {{"file", servers_->file()}});
            } else {
                log(log_level::error,
                    "the servers file changed and cannot be read; the list before it stays",
                    {{"file", servers_->file()}, {"error", why}});
            }
        }
    }
}

std::vector<config_state> reloads::states() const {
    std::vector<config_state> states;
    if (web_) {
        states.push_back({"web", web_->last_reload_ok(), epoch_seconds(web_->last_success())});
    }
    if (servers_) {
        states.push_back(
            {"servers", servers_->last_reload_ok(), epoch_seconds(servers_->last_success())});
    }
    return states;
}

void reloads::watch(boost::asio::io_context& io) {
    timer_ = std::make_unique<boost::asio::steady_timer>(io);
    struct on_tick {
        reloads* self;
        void operator()(const boost::system::error_code& error) const {
            if (error) {
                return;
            }
            self->look_again();
            self->timer_->expires_after(watch_interval);
            self->timer_->async_wait(*this);
        }
    };
    timer_->expires_after(watch_interval);
    timer_->async_wait(on_tick{this});
}
