// The PostgreSQL server the store's tests share: "start FILE" starts it and writes where it is to
// FILE, "stop FILE" stops it and removes its folder. A machine without the server programs writes
// "skip" and the reason instead (the tests then skip loudly, or fail under CI=true).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "PgTestServer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: cds_pg_fixture start|stop FILE\n";
    return 2;
  }
  const std::string command = argv[1], file = argv[2];
  std::string why;
  if (command == "start") {
    // The file's folder may not be there yet (a fresh build tree): without the file the tests would
    // find no server, and the stop no server to stop.
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), error);
    auto write = [&](const std::string& text) {
      std::ofstream out(file);
      out << text;
      out.close();
      if (out) return true;
      std::cerr << "cannot write " << file << "\n";
      return false;
    };
    cdrdbtest::PgTestServer server;
    bool missing = false;
    if (!server.Start(why, missing)) {
      if (!missing) {
        std::cerr << "cannot start the PostgreSQL server: " << why << "\n";
        return 1;
      }
      if (!write("skip\n" + why + "\n")) return 1;
      std::cerr << "*** no PostgreSQL server for the store's tests: " << why << " ***\n";
      return 0;
    }
    if (!write("ready\n" + server.Folder() + "\n" + server.Uri() + "\n")) return 1;  // the server goes with it
    server.Keep();
    std::cout << "PostgreSQL server in " << server.Folder() << "\n";
    return 0;
  }
  if (command == "stop") {
    std::ifstream in(file);
    std::string state, folder;
    std::getline(in, state);
    std::getline(in, folder);
    in.close();
    std::remove(file.c_str());
    if (state != "ready") return 0;
    cdrdbtest::PgTestServer server;
    if (!server.Adopt(folder, why)) {
      std::cerr << "cannot stop the server in " << folder << ": " << why << "\n";
      return 1;
    }
    server.Remove();
    return 0;
  }
  std::cerr << "unknown command " << command << "\n";
  return 2;
}
