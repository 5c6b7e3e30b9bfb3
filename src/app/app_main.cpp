#include "app/app.h"

#include <iostream>

namespace tarnwick {

int app_main(int, const char* const*) {
    std::cerr << "tarnwick: this build lacks the command line\n";
    return 3;
}

}  // namespace tarnwick
