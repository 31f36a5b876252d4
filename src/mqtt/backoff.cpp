/*
 * Draws a wait at random between shortest() and step() for the failures counted so far; next()
 * then adds one failure, so the following range is higher until the largest delay caps it.
 */
#include "mqtt/backoff.h"

#include <algorithm>
#include <cmath>

namespace mqtt {

Backoff::Backoff(BackoffPolicy policy, std::uint64_t seed) : policy_(policy), random_(seed) {
    policy_.jitter = std::clamp(policy_.jitter, 0.0, 1.0);
    policy_.largest = std::max(policy_.largest, policy_.first);
}

std::chrono::milliseconds Backoff::step(unsigned failures) const {
    // The capped exponent and the double keep a long outage from overflowing: 250 ms doubles to
    // 16000 after 6 failures, and after 7 the 32000 is cut to 30000.
    const double doubled = static_cast<double>(policy_.first.count()) * std::pow(2.0, std::min(failures, 40u));
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(doubled, static_cast<double>(policy_.largest.count()))));
}

std::chrono::milliseconds Backoff::shortest(unsigned failures) const {
    const auto full = static_cast<double>(step(failures).count());
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(full * (1.0 - policy_.jitter))));
}

std::chrono::milliseconds Backoff::next() {
    const auto low = shortest(failures_).count(), high = step(failures_).count();
    ++failures_;
    if (low >= high) return std::chrono::milliseconds(high);
    return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(low, high)(random_));
}

}  // namespace mqtt
