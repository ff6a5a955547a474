// The kor executable; the program itself lives in the library so that
// tests can reach it.

#include "app/KOR.h"

int
main(int argc, char* argv[])
{
  return korMain(argc, argv);
}
