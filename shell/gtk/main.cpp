#include "shell/gtk/desktop_app.h"

int main(int argc, char** argv) { return tavlo::run(argc, argv); }
