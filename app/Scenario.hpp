// The scripted demonstration: seven assignments of image lists to the three viewports,
// with reports of the live images, ending once the viewports are gone and the count is 0.
// It writes the whole transcript on standard output; pausing and exiting are main's.
#ifndef APP_SCENARIO_HPP
#define APP_SCENARIO_HPP

// Obtains the image-list registry, then the image registry (the first calls create them,
// which fixes their order of destruction at exit), then plays the script.
void runScenario();

#endif  // APP_SCENARIO_HPP
