// ImageListKey: names one ImageList by its family and the indices of its images, in order.
// Keys order by family name, then element by element, a proper prefix first; so
// ("car", [2,3]) and ("car", [3,2]) name two different lists.
#ifndef RESOURCES_IMAGELISTKEY_HPP
#define RESOURCES_IMAGELISTKEY_HPP

#include <list>
#include <string>

#include <boost/tuple/tuple.hpp>
#include <boost/tuple/tuple_comparison.hpp>

using ImageListKey = boost::tuple<std::string, std::list<int>>;

#endif  // RESOURCES_IMAGELISTKEY_HPP
