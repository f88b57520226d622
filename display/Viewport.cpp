#include "display/Viewport.hpp"

#include <iostream>

Viewport::Viewport(int id) : id(id) {}

void Viewport::setImageList(const boost::shared_ptr<ImageList>& list) {
    // Plain assignment takes the new holder before dropping the old one, so re-assigning
    // the list already shown never lets it die in between.
    imageList = list;
}

void Viewport::print() const {
    std::cout << "Viewport : " << id << " | ";
    if (imageList) imageList->print(std::cout);
    std::cout << std::endl;
}
