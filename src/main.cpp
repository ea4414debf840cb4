#include "core/startup.h"

int main() { return run_from_config("config.json"); }
