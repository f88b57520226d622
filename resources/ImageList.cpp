#include "resources/ImageList.hpp"

#include <iostream>
#include <utility>

ImageList::ImageList() {
    std::cout << "     Auto : Creation ImageList" << std::endl;
}

ImageList::~ImageList() {
    std::cout << "     Auto : Destruction ImageList" << std::endl;
    // The order of the destruction lines is part of the output, so release the images
    // explicitly rather than rely on the order a container's destructor happens to use.
    while (!images.empty()) images.pop_front();
}

void ImageList::add(boost::shared_ptr<Image> image) {
    images.push_back(std::move(image));
}

std::ostream& ImageList::print(std::ostream& out) const {
    for (const auto& image : images) image->print(out) << " | ";
    return out;
}
