#include "display/ViewportSet.hpp"

#include <iostream>

namespace {

constexpr int viewportCount = 3;
const char* const frame = "************************************";

}  // namespace

ViewportSet::ViewportSet() {
    viewports.reserve(viewportCount);
    // push_back takes ownership even when it throws, so no viewport can leak here.
    for (int id = 0; id < viewportCount; ++id) viewports.push_back(new Viewport(id));
}

ViewportSet::~ViewportSet() {
    // Which lists die first shows in the output, so delete front to back explicitly
    // rather than rely on the order the container's destructor happens to use.
    while (!viewports.empty()) viewports.erase(viewports.begin());
}

Viewport& ViewportSet::at(int index) {
    return viewports[static_cast<boost::ptr_vector<Viewport>::size_type>(index)];
}

void ViewportSet::print() const {
    std::cout << std::endl;
    std::cout << frame << std::endl;
    for (const Viewport& viewport : viewports) viewport.print();
    std::cout << frame << std::endl;
}
