// What the files the exporter reads again share (the web configuration, the
// servers file): the content in force, replaced whole by a reading that
// succeeds and kept by one that fails, and how the last reading went, for
// /metrics. Content in use never changes; a reading makes new content.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

template <class Content>
class watched_file {
  public:
    virtual ~watched_file() = default;
    watched_file(const watched_file&) = delete;
    watched_file& operator=(const watched_file&) = delete;

    // Reads the file again. On failure the content in force stays, and
    // `error` (one line) says why.
    virtual bool reload(std::string& error) = 0;

    // Reads it again when it, or a file it names, has changed since the
    // last reading. Returns whether it tried, with `ok` and `error` as
    // reload's.
    bool reload_if_changed(bool& ok, std::string& error) {
        if (!changed()) {
            return false;
        }
        ok = reload(error);
        return true;
    }

    std::shared_ptr<const Content> current() const {
        const std::lock_guard<std::mutex> held(mutex_);
        return current_;
    }
    bool last_reload_ok() const {
        const std::lock_guard<std::mutex> held(mutex_);
        return last_ok_;
    }
    std::chrono::system_clock::time_point last_success() const {
        const std::lock_guard<std::mutex> held(mutex_);
        return last_success_;
    }

  protected:
    explicit watched_file(std::shared_ptr<const Content> initial) : current_(std::move(initial)) {}

    virtual bool changed() const = 0;

    // Takes a reading's outcome: `fresh` goes in force unless it is null.
    // The caller holds mutex_.
    void record(std::shared_ptr<const Content> fresh) {
        last_ok_ = fresh != nullptr;
        if (fresh) {
            current_ = std::move(fresh);
            last_success_ = std::chrono::system_clock::now();
        }
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const Content> current_;

  private:
    bool last_ok_ = true;
    std::chrono::system_clock::time_point last_success_;
};
