/*
 * Plays a fixed script on three viewports: each step announces itself, then asks the list registry
 * for a list by name and indices and hands it to a viewport. Reports between steps show the image
 * count and the viewports' contents, so replacing a list can be followed in the transcript.
 */
#include "app/Scenario.hpp"

#include <iostream>
#include <list>
#include <string>

#include "display/ViewportSet.hpp"
#include "resources/ImageListKey.hpp"
#include "resources/ImageListRessources.hpp"
#include "resources/ImageRessources.hpp"

namespace {

void say(const char* message) {
    std::cout << message << std::endl;
}

// The list's handle is a temporary: once the call returns, the viewport is its only
// long-lived holder.
void assign(ViewportSet& viewports, int viewport, const std::string& name, const std::list<int>& indices) {
    viewports.at(viewport).setImageList(ImageListRessources::instance().get(ImageListKey(name, indices)));
}

void reportCount(const ImageRessources& images) {
    std::cout << "Nombre d'image allouees :" << images.count() << std::endl;
}

void reportAll(const ImageRessources& images, const ViewportSet& viewports) {
    reportCount(images);
    viewports.print();
    std::cout << std::endl;
}

}  // namespace

void runScenario() {
    // Called only for its effect, so the result is dropped; it has to stay ahead of the next line
    // to keep the creation order.
    ImageListRessources::instance();
    const ImageRessources& images = ImageRessources::instance();
    {
        // The inner block ends the viewports' lifetime before the function does, so the last count
        // can be taken without them.
        ViewportSet viewports;

        say("On affecte les images \"car\" 2,3,5,7,11 aux Viewport 0 et 1");
        assign(viewports, 0, "car", {2, 3, 5, 7, 11});
        // Same name and indices as for viewport 0, hence a request under an equal key.
        assign(viewports, 1, "car", {2, 3, 5, 7, 11});

        say("On affecte les images \"car\" 2,4,5,7,11 au Viewport 2");
        // Differs from the previous list by one index, 4 in place of 3.
        assign(viewports, 2, "car", {2, 4, 5, 7, 11});
        reportAll(images, viewports);

        say("On affecte les image \"tree\" 2,3,5,7,11 au Viewport 2");
        assign(viewports, 2, "tree", {2, 3, 5, 7, 11});
        reportAll(images, viewports);

        say("On affecte les images \"spaceship\" 2,3,5,7,11 au Viewport 1");
        assign(viewports, 1, "spaceship", {2, 3, 5, 7, 11});
        reportAll(images, viewports);

        say("On reaffecte les images \"car\" 2,3,5,7,11 au Viewports 1");
        // Viewport 0 still holds the list for this key; the next report covers this step too.
        assign(viewports, 1, "car", {2, 3, 5, 7, 11});

        say("On affecte les images \"car\" 79,7,11 au Viewports 2");
        assign(viewports, 2, "car", {79, 7, 11});
        reportAll(images, viewports);
    }  // The viewports go first, releasing every list and image they held.
    reportCount(images);
}
