// Time sources. The server reads time only through a Clock, so tests can set it.
#pragma once

#include <cstdint>

class Clock {
  public:
    virtual ~Clock() = default;
    // Wall clock (real-time, not monotonic): seconds * 1e9 + nanoseconds.
    virtual uint64_t now_ns() = 0;
    // Calendar seconds since the Unix epoch.
    virtual int64_t now_s() = 0;
};

class SystemClock final : public Clock {
  public:
    uint64_t now_ns() override;
    int64_t now_s() override;
};

// A clock that only moves when told to. Calendar seconds follow the
// nanosecond count unless set on their own.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(uint64_t start_ns = 1'700'000'000ull * 1'000'000'000ull) : ns_(start_ns) {}
    uint64_t now_ns() override { return ns_; }
    int64_t now_s() override { return seconds_set_ ? s_ : int64_t(ns_ / 1'000'000'000ull); }
    void set_ns(uint64_t ns) { ns_ = ns; }
    void advance_ns(uint64_t d) { ns_ += d; }
    void advance_s(double s) { ns_ += uint64_t(s * 1e9); }
    void set_s(int64_t s) {
        s_ = s;
        seconds_set_ = true;
    }

  private:
    uint64_t ns_;
    int64_t s_ = 0;
    bool seconds_set_ = false;
};
