#include "resources/Image.hpp"

#include <iostream>
#include <sstream>

namespace {

std::string imagePath(const std::string& name, int index) {
    std::ostringstream path;
    // A stream swallows a failure to grow its buffer and leaves a truncated text behind; a
    // path cut short would name another picture, so let the failure out instead.
    path.exceptions(std::ios::badbit);
    path << name << "/image" << index << ".jpg";
    return path.str();
}

}  // namespace

Image::Image(const std::string& name, int index) : path(imagePath(name, index)) {
    std::cout << "     Auto : Creation Image : " << path << std::endl;
}

Image::~Image() {
    std::cout << "     Auto : Destruction Image : " << path << std::endl;
}

std::ostream& Image::print(std::ostream& out) const {
    return out << path;
}
