// The records table as C++ (98 and 11), the same source as the C builds.
#include "records_table.c"
