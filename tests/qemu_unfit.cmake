# Cases that qemu-user cannot run, labelled qemu-unfit and qemu-unfit-<reason>, so that
# the aarch64 test preset leaves them out by label and scripts/test.sh prints how many
# and why (from the "# reason" lines below). Each entry of qemu_unfit_<test program> is
# "<regex on the CTest name>|<reason>".
# reason seccomp: the case installs a seccomp filter (a user-notification gate or an errno answer), and qemu-user refuses seccomp filters from the programs it emulates
# reason limits: the case sets a process or descriptor limit sized for the program alone, and qemu-user's own threads and descriptors count against it
# reason addrspace: the case sets an address-space limit, which qemu-user keeps from the host, so the program under it never runs out of memory
set(qemu_unfit_hostile_test
  # Every case of these suites holds the program at a call with a seccomp gate.
  "^Runs/HostileWindow\\.|seccomp"
  "^Runs/HostileRelaxRace\\.|seccomp"
  "^Hostile\\.ADirectoryPlantedAfterTheCheckIsRefusedNotFilled$|seccomp"
  "^Hostile\\.ASourceFileSwappedForALinkBeforeItsOpenIsNotFollowed$|seccomp"
  "^Hostile\\.ADirectorysOwnerThatCannotBeSetIsNamedExactly$|seccomp"
  "^Hostile\\.ADirectoryMadeButNotOpenedGetsItsModeWithoutFchmodat2$|seccomp"
  "^Runs/HostilePlanted\\.|seccomp"
  "^Runs/HostileHardLink\\.|seccomp"
  "^Runs/HostileAclUnreadable\\.|seccomp"
  "^Hostile\\.APipesAclIsReadFromThePipeHeldNotThroughItsPath$|seccomp"
  "^Runs/HostileReusedInode\\.|seccomp"
  # RLIMIT_AS for the program: qemu-user does not apply it.
  "^Runs/HostileLimit\\.[A-Za-z]+/HugeListingPastTheAddressSpaceLimit$|addrspace"
  "^Runs/HostileAddressSpace\\.|addrspace"
  # A write answered 0 by a seccomp filter.
  "^Runs/HostileDataEdge\\.[A-Za-z]+/TokenWriteTakesNothing$|seccomp"
  # RLIMIT_NPROC of 1 for the program: qemu cannot start its own threads under it.
  "^Hostile\\.OneProcessForAnUnprivilegedUserStillCopiesEverything$|limits")
set(qemu_unfit_atomic_write_test
  # The temporary file's create is held by a seccomp gate.
  "^Collisions/AtomicWriteCollision\\.|seccomp")
set(qemu_unfit_cli_copy_test
  # Exact descriptor limits: qemu's own descriptors use some of them.
  "^CliCopyLimits\\.RunningOutOfDescriptorsIsOneErrorLine$|limits")
set(qemu_unfit_cli_stdout_test
  # The reader starts only once a seccomp gate holds the program's poll.
  "^Stdout/FullNonBlockingStdoutTest\\.|seccomp")
set(qemu_unfit_copy_concurrency_test
  # A seccomp filter kills the copy at its first new thread.
  "^InFlight/MaxConcurrentFilesTest\\.|seccomp")
set(qemu_unfit_copy_schedule_test
  # The wide tree is copied under a descriptor limit derived from the plan alone.
  "^Shapes/CopyScheduleTest\\.EndsAndCopiesExactly/WideShallow|limits"
  # A seccomp gate holds one thread in a directory's open.
  "^Plans/HeldOpenTest\\.|seccomp"
  # A seccomp gate watches for reads ahead, under a descriptor limit derived from the plan.
  "^Plans/ReadAheadTest\\.|seccomp"
  # A seccomp gate refuses a directory's ACL read after the first failure.
  "^Plans/FirstFailureTest\\.[A-Za-z]+/OneThreadThenADirectorysAcl$|seccomp")
set(qemu_unfit_copy_test
  # A seccomp gate holds the second entry's mkdir while the source file shrinks.
  "^CopyFiles\\.AFileCopiedAgainByALaterEntryHoldsItsNewContentAlone$|seccomp")
