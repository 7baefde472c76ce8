#pragma once
// Displays for tests: frames and numbers chosen by the test, a pointer the test moves.

#include "shell/displays.h"

#include <optional>
#include <vector>

namespace wenlow::test {

class FakeDisplays : public DisplaySource {
public:
    std::vector<DisplayInfo> list;
    std::optional<size_t> mainIndex = 0;
    QPoint pointer;

    std::vector<DisplayInfo> displays() const override { return list; }
    std::optional<DisplayInfo> mainDisplay() const override {
        if (!mainIndex || *mainIndex >= list.size()) return std::nullopt;
        return list[*mainIndex];
    }
    QPoint pointerPosition() const override { return pointer; }
};

} // namespace wenlow::test
