#include "processor/QueltoProcessor.h"

// Stand-in until the hall exists: no impulse response is built and nothing is loaded.
bool QueltoProcessor::roomStep (double) { return true; }
