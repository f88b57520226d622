// ImageKey: names one Image by its family and its index, as in ("car", 2) for car/image2.jpg.
// Keys order by family name first (byte-wise), then by index.
#ifndef RESOURCES_IMAGEKEY_HPP
#define RESOURCES_IMAGEKEY_HPP

#include <string>

#include <boost/tuple/tuple.hpp>
#include <boost/tuple/tuple_comparison.hpp>

using ImageKey = boost::tuple<std::string, int>;

#endif  // RESOURCES_IMAGEKEY_HPP
