#include "service/program.hpp"

int main(int argc, char** argv) { return orvelvpn::service::program_main(argc, argv); }
