#include "app/version.h"

namespace opds::app {

const char* const version = "0.1.4";

}  // namespace opds::app
