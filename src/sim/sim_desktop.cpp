#include "sim/sim_desktop.h"

#include "sim/case_folding.h"
#include "sim/code_pages.h"
#include "sim/timers.h"

namespace kvos::sim {

// The desktop and its threads; each job lives in a file of its own:
// code_pages, case_folding, windows (titles, chains, delivery), timers,
// message_boxes, files_and_clock, message_loop (posted callbacks, steady clock).

SimDesktop::SimDesktop(int codePage)
    : codePage_(codePage), codec_(std::make_unique<detail::TextCodec>(codePage)),
      caseFolder_(std::make_unique<detail::CaseFolder>()) {}

SimDesktop::~SimDesktop() { releaseThreadStates(); }

// The core's per-thread state may still unhook windows and destroy timers
// as it goes, so it is released while every window and thread is there.
void SimDesktop::releaseThreadStates() {
    for (auto& thread : threads_) {
        auto state = std::move(thread->state_);
        state.reset();
    }
}

SimThread& SimDesktop::createThread(std::string name) {
    threads_.push_back(std::unique_ptr<SimThread>(new SimThread(*this, std::move(name))));
    return *threads_.back();
}

int SimDesktop::codePage() const { return codePage_; }

SimThread::SimThread(SimDesktop& desktop, std::string name)
    : desktop_(desktop), name_(std::move(name)), timers_(std::make_shared<detail::TimerList>()) {}

SimThread::~SimThread() = default;

const std::string& SimThread::name() const { return name_; }
SimDesktop& SimThread::desktop() const { return desktop_; }

std::shared_ptr<ModWM>& SimThread::threadStateSlot() { return state_; }

void SimThread::appendToAnsi(std::string& bytes, std::u16string_view text) { bytes += desktop_.codec_->toAnsi(text); }
void SimThread::appendFromAnsi(std::u16string& text, std::string_view bytes) {
    text += desktop_.codec_->fromAnsi(bytes);
}

}  // namespace kvos::sim
