// How long to wait before the next connection attempt: doubling from the
// first delay up to the largest, each wait drawn below its step by up to the
// jitter's share, so that clients that lost one broker together do not all
// come back in the same instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace mqtt {

struct BackoffPolicy {
    std::chrono::milliseconds first{250};
    std::chrono::milliseconds largest{30'000};
    double jitter = 0.5;  // share of a step that may be taken off, 0..1
};

class Backoff {
public:
    explicit Backoff(BackoffPolicy policy, std::uint64_t seed = std::random_device{}());

    // The wait before the next attempt; each call is one more failure.
    std::chrono::milliseconds next();
    // After a connection the broker accepted: back to the first step.
    void reset() { failures_ = 0; }

    // The bounds a wait after `failures` failures is drawn from.
    std::chrono::milliseconds step(unsigned failures) const;
    std::chrono::milliseconds shortest(unsigned failures) const;

private:
    BackoffPolicy policy_;
    std::mt19937_64 random_;
    unsigned failures_ = 0;
};

}  // namespace mqtt
