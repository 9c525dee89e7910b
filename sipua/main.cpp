#include "sipua/app.h"

int main(int argc, char** argv) { return sipua::sipua_main(argc, argv); }
