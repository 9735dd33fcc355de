// A time limit for a wait (one exchange with an MCP server, a request), and the failure a passed limit raises.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace tallwick {

// Thrown by a transport whose wait reached the deadline; the session words it
// for the caller, since only it knows the limit the user gave.
struct DeadlinePassed : std::runtime_error {
    DeadlinePassed() : std::runtime_error("deadline passed") {}
};

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // No limit at all.
    Deadline() = default;
    // `seconds` from now; none for nullopt, or for a limit so far off that no
    // clock (nor a socket's time-out) could hold it.
    static Deadline after(std::optional<double> seconds) {
        constexpr double kBeyondAnyWait = 1e9;  // some thirty years
        Deadline deadline;
        if (seconds && *seconds < kBeyondAnyWait) {
            deadline.at_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
        }
        return deadline;
    }
    // The earlier of the two.
    Deadline at_most(const Deadline& other) const {
        if (!other.at_) return *this;
        if (!at_) return other;
        Deadline earlier;
        earlier.at_ = std::min(*at_, *other.at_);
        return earlier;
    }

    // The same limit moved on by `extra`.
    Deadline later_by(Clock::duration extra) const {
        Deadline later = *this;
        if (later.at_) *later.at_ += extra;
        return later;
    }

    bool passed() const { return at_ && Clock::now() >= *at_; }
    void throw_if_passed() const {
        if (passed()) throw DeadlinePassed();
    }
    // What is left, never negative; nullopt without a limit.
    std::optional<double> seconds_left() const {
        if (!at_) return std::nullopt;
        return std::max(0.0, std::chrono::duration<double>(*at_ - Clock::now()).count());
    }
    // One wait's length in milliseconds: until the deadline, rounded up, but no
    // longer than `slice`, so the waiter can look at signals in between.
    int wait_ms(std::chrono::milliseconds slice) const {
        if (!at_) return static_cast<int>(slice.count());
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now());
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, slice.count()));
    }

private:
    std::optional<Clock::time_point> at_;
};

}  // namespace tallwick
