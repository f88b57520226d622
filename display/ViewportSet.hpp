// ViewportSet: the three viewports of the display, numbered 0, 1 and 2, owned exclusively.
// It neither adds nor removes viewports after construction.
#ifndef DISPLAY_VIEWPORTSET_HPP
#define DISPLAY_VIEWPORTSET_HPP

#include <boost/ptr_container/ptr_vector.hpp>

#include "display/Viewport.hpp"

class ViewportSet {
public:
    // Viewports 0, 1, 2, all empty. Writes nothing.
    ViewportSet();
    // Deletes the viewports in index order, so the lists they alone hold die in that order.
    ~ViewportSet();

    ViewportSet(const ViewportSet&) = delete;
    ViewportSet& operator=(const ViewportSet&) = delete;

    // Precondition: 0 <= index < 3 (checked only by the container's debug assertion).
    Viewport& at(int index);

    // Writes an empty line, a frame, every viewport's line in index order and the frame
    // again, on standard output.
    void print() const;

private:
    // Invariant: exactly three elements, element i having id i.
    boost::ptr_vector<Viewport> viewports;
};

#endif  // DISPLAY_VIEWPORTSET_HPP
