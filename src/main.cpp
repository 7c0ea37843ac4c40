/*
 * Hands the process arguments to orvelvpn::app::main and returns its result as exit code.
 */
#include "app/main.hpp"

int main(int argc, char** argv) { return orvelvpn::app::main(argc, argv); }
