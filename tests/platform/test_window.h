// How the test windows of both platforms answer, so that a test can tell a
// message went all the way down to the window's own procedure.
#pragma once

#include <cstdint>

namespace kvos::testwindow {

// WM_APP + 1: a message of the test's own, answered with probeAnswer.
constexpr std::uint32_t probeMessage = 0x8000 + 1;
constexpr std::intptr_t probeAnswer = 7;

// The answer to a WM_COPYDATA, made from the envelope so that it shows the
// envelope arrived.
constexpr std::intptr_t copyDataAnswer(std::uint64_t dwData, std::uint32_t cbData) {
    return static_cast<std::intptr_t>(cbData * 1000 + dwData);
}

}  // namespace kvos::testwindow
