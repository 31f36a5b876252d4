#include "sim/sim_desktop.h"

namespace kvos::sim {

const std::vector<SimThread::MessageBoxRecord>& SimThread::messageBoxes() const { return messageBoxes_; }

void SimThread::onMessageBox(std::function<void(const MessageBoxRecord&)> whileOpen) {
    whileBoxOpen_ = std::move(whileOpen);
}

void SimThread::messageBox(std::u16string_view text, std::u16string_view caption) {
    MessageBoxRecord record{std::u16string(text), std::u16string(caption)};
    messageBoxes_.push_back(record);
    auto whileOpen = whileBoxOpen_;  // the handler may replace itself while the box is open
    if (whileOpen) whileOpen(record);
}

}  // namespace kvos::sim
