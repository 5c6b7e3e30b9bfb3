/*
 * Hands the command line to app_main and returns its result as the exit status.
 */
#include "app/app.h"

int main(int argc, char** argv) {
    return tarnwick::app_main(argc, argv);
}
