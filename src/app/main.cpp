// The till's executable: builds the web application, announces the till's addresses, opens its
// browser and serves on every interface, port 8080, with 12 worker threads.
#include "app/factory.h"
#include "app/main_program.h"

int main() {
  return kov::app::run_main([] { return kov::app::create_app(); });
}
