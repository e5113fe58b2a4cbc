// How another thread ends serving, as SIGTERM does: the Windows service's
// control handler on the service manager's stop and shutdown.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

class stop_hook {
  public:
    // Told, once serving began, unless a stop came first: the service reports
    // that it runs. Set before serving.
    std::function<void()> on_serving;

    // Any thread: ends serving now, or as soon as it begins.
    void request() {
        const std::lock_guard<std::mutex> held(mutex_);
        requested_ = true;
        if (stop_) {
            stop_();
        }
    }

    // While it lives, request() calls `stop`; serve() holds one from the
    // moment it serves until before what `stop` touches is gone.
    class armed {
      public:
        armed(stop_hook& hook, std::function<void()> stop) : hook_(hook) {
            const std::lock_guard<std::mutex> held(hook_.mutex_);
            if (hook_.requested_) {
                stop();
                return;
            }
            hook_.stop_ = std::move(stop);
            if (hook_.on_serving) {
                hook_.on_serving();
            }
        }
        ~armed() {
            const std::lock_guard<std::mutex> held(hook_.mutex_);
            hook_.stop_ = nullptr;
        }
        armed(const armed&) = delete;
        armed& operator=(const armed&) = delete;

      private:
        stop_hook& hook_;
    };

  private:
    std::mutex mutex_;
    bool requested_ = false;
    std::function<void()> stop_;
};
