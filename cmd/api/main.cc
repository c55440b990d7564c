#include "cmd/api/process/command.h"

int main(int argc, char** argv) { return vornal::app::Execute(argc, argv); }
