/*
 * Ties each subcommand's name and usage line to the function that runs it, and hands the whole set
 * out as one read-only view. The runners are declared here by hand and defined in other source
 * files, so the linker joins the two. A caller picks a row and calls its function pointer with the
 * arguments that follow the name.
 */
#include "bench/commands.h"

namespace vorlan::bench {

// These signatures must match the definitions in this same namespace: one with other parameter
// types would be a different overload, and the error would appear only at link time.
int run_ingest(int argc, char** argv);
int run_index(int argc, char** argv);
int run_walk(int argc, char** argv);
int run_git_dir_capture(int argc, char** argv);
int run_pack_write(int argc, char** argv);
int run_pack_read(int argc, char** argv);
int run_diff(int argc, char** argv);
int run_repack(int argc, char** argv);
int run_rpc_upload(int argc, char** argv);
int run_upload(int argc, char** argv);
int run_startup(int argc, char** argv);
int run_engine(int argc, char** argv);
int run_lanes(int argc, char** argv);
int run_frames(int argc, char** argv);
int run_snapshot(int argc, char** argv);
int run_upload_pack(int argc, char** argv);
int run_manager(int argc, char** argv);
int run_watch(int argc, char** argv);
int run_sidecar(int argc, char** argv);
int run_known_packs(int argc, char** argv);

std::span<const Command> commands() {
  // Static storage keeps the rows alive after the return; a plain local array would leave the span
  // dangling. Some runners, such as run_diff and run_lanes, print their own copy of the usage
  // text, so a changed option needs editing in both places.
  static const Command kCommands[] = {
      {"nop", "nop", [](int, char**) { return 0; }},
      {"ingest", "ingest DIR PACKDIR", run_ingest},
      {"index", "index DIR", run_index},
      {"walk", "walk DIR [--engine] [--list]", run_walk},
      {"git-dir-capture", "git-dir-capture ROOT [REPS]", run_git_dir_capture},
      {"pack-write", "pack-write DIR PACKDIR [--split BYTES]", run_pack_write},
      {"pack-read", "pack-read PACKDIR [--dump]", run_pack_read},
      {"diff", "diff DIR [REPS]", run_diff},
      {"repack", "repack PACKDIR", run_repack},
      {"rpc-upload", "rpc-upload URL FILE [--write-request F] [--rate L]", run_rpc_upload},
      {"upload", "upload URL PACK [--chunk-size N] [--write-request F]", run_upload},
      {"startup", "startup TREE STORE [--uuid U] [--passes N] [--change K]", run_startup},
      {"snapshot", "snapshot TREE STORE [--change-list FILE] [--passes N]", run_snapshot},
      {"engine", "engine TREE STORE [--uuid U] [--passes N] [--change-list FILE] [--storm N]",
       run_engine},
      {"lanes", "lanes TREE STORE [--uuid U] [--scans N] [--idle SECONDS]", run_lanes},
      {"frames", "frames VORLAN [N] [--echo]", run_frames},
      {"upload-pack", "upload-pack TREE STORE [--runs N]", run_upload_pack},
      {"manager", "manager TREE STORE [--runs N] [--change-list FILE]", run_manager},
      {"watch", "watch TREE STORE [--runs N] [--change-list FILE] [--writes N] [--idle SECONDS]",
       run_watch},
      {"sidecar",
       "sidecar VORLAN TREE [N] [--kind K] [--changes FILE [--change-runs R]] [--idle SECONDS] "
       "[--backend URL] [--state DIR] [--watch-mark SHADOW_DIR]",
       run_sidecar},
      {"known-packs", "known-packs SHADOW_DIR BLOB_OBJECTS_DIR", run_known_packs},
  };
  // The span takes its length from the array type, so a new row needs no count updated.
  return kCommands;
}

}  // namespace vorlan::bench
