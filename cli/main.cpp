#include "app.hpp"

int main(int argc, char** argv) { return qvdesk::cli::run(argc, argv); }
