#include "cmd/api/command.h"

int main(int argc, char** argv) { return vornal::app::Execute(argc, argv); }
