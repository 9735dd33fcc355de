// The host services of src/core/host.hpp for a program without an interpreter: native failures only, a lock that is a flag.
#include "fake_host.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/host.hpp"

namespace tallwick {
namespace {

thread_local bool lock_held = false;

// The length of the well-formed UTF-8 sequence at `at`, or 0 when there is none.
size_t sequence_length(const std::string& bytes, size_t at) {
    auto byte = [&](size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u; };
    unsigned lead = byte(at);
    if (lead < 0x80) return 1;
    size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 && lead < 0xe0 ? 2 : 0;
    if (length == 0 || (length == 3 && lead > 0xef)) return 0;
    unsigned low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    unsigned high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
    }
    return length;
}

// A std::thread, woken from its sleeps by a condition variable.
class NativeThread final : public HostThread {
public:
    explicit NativeThread(std::function<void()> body) : body_(std::move(body)) {}
    // The last owner may be the body itself, finishing on the thread.
    ~NativeThread() override {
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    void start() override {
        thread_ = std::thread([this] {
            // The body may hold the last reference to this thread's owner, so it
            // goes last, when nothing of this object is touched any more.
            std::function<void()> body = std::move(body_);
            fake_host::take_lock_on_this_thread();
            body();
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    bool sleep(double seconds) override {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return woken_; });
    }
    void wake() noexcept override {
        std::lock_guard lock(mutex_);
        woken_ = true;
        changed_.notify_all();
    }
    void join(double seconds) noexcept override {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ended_; });
    }

private:
    std::function<void()> body_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool woken_ = false;
    bool ended_ = false;
};

}  // namespace

namespace fake_host {

bool holds_lock() { return lock_held; }
void take_lock_on_this_thread() { lock_held = true; }

}  // namespace fake_host

FailureDescription describe_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return {error.what(), error.what(), false, false, false};
    } catch (...) {
        return {"", "", false, false, true};
    }
}

std::vector<std::string> quoted_forms(const std::string&) { return {}; }
std::vector<std::string> encoded_forms(const std::string&) { return {}; }

std::string describe_system_error(int error_number) { return std::strerror(error_number); }

std::string decode_utf8(const std::string& bytes, Utf8Errors errors) {
    std::string text;
    for (size_t at = 0; at < bytes.size();) {
        size_t length = sequence_length(bytes, at);
        if (length == 0 && errors == Utf8Errors::Strict) throw std::runtime_error("not UTF-8");
        text += length == 0 ? std::string("\xEF\xBF\xBD") : bytes.substr(at, length);
        at += length == 0 ? 1 : length;
    }
    return text;
}

std::unique_ptr<HostThread> make_host_thread(const char*, std::function<void()> body) {
    return std::make_unique<NativeThread>(std::move(body));
}

bool host_is_ending() { return false; }

void check_host_signals() {}

InterpreterLocked::InterpreterLocked() : state_(lock_held ? 1 : 0) { lock_held = true; }

InterpreterLocked::~InterpreterLocked() { lock_held = state_ != 0; }

InterpreterUnlocked::InterpreterUnlocked() : saved_state_(lock_held ? &lock_held : nullptr) { lock_held = false; }

InterpreterUnlocked::~InterpreterUnlocked() {
    if (saved_state_) lock_held = true;
}

}  // namespace tallwick
