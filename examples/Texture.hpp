// Texture: what the asset loader makes of a texture's name, its square size all it reads.
// Not an image: it holds no pixels, and stands only for a resource that is slow to read.
#ifndef EXAMPLES_TEXTURE_HPP
#define EXAMPLES_TEXTURE_HPP

#include <string>

namespace assets {

struct Texture {
    std::string name;
    // Pixels on a side: what the archive says, and what its read takes time by.
    int size;
};

inline std::string describe(const Texture& texture) {
    return texture.name + ' ' + std::to_string(texture.size) + "px";
}

}  // namespace assets

#endif  // EXAMPLES_TEXTURE_HPP
