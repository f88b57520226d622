#ifndef EXAMPLES_STREAMEDTEXTURES_HPP
#define EXAMPLES_STREAMEDTEXTURES_HPP

namespace assets {

// Textures read on a thread pool while frames are drawn: a frame asks for what it needs
// without waiting, draws what has come, and gives up what it no longer shows; then a level
// asks for all its textures at once, and only those nobody has are read, in one pass.
void showStreamedTextures();

}  // namespace assets

#endif  // EXAMPLES_STREAMEDTEXTURES_HPP
