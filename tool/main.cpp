#include "tool/status_query.h"

int main(int argc, char** argv) {
    return run_status_query(argc, argv);
}
