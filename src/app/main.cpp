/*
 * Entry point; run_app never returns and ends the process itself.
 */
#include "app/start.h"

int main() {
  vx::app::run_app();
}
