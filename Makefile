# The two set-up commands: `make run` and `make test`. Both install what is missing.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Runs only the tests of these folders (a ctest -L pattern, e.g. '^(bloc|utilz|e2e)$$');
# empty: every test.
TEST_LABELS ?=
# Paths in ccache's keys are taken relative to the tree, so a fresh clone elsewhere (as
# CI's) reuses what an earlier build compiled.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: deps build run test cluster-test cluster test-asan test-tsan lint fuzz-build fuzz fuzz-regress fuzz-seeds clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# A relay on 127.0.0.1:19760 (legacy mode); the admin token comes from ADMIN_TOKEN or is
# generated once, kept owner-only in state/admin-token and reused. Builds only the relay.
# ARGS go to `orv-relay start` (make run ARGS="--metrics-addr 127.0.0.1:9464").
ARGS ?=
run: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orv-relay
	bash scripts/run-relay.sh ./$(BUILD_DIR)/src/orv-relay $(ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(if $(TEST_LABELS),-L '$(TEST_LABELS)')

# Three relays on one Redis (started by the tests): the cluster's ledger.
cluster-test:
	$(MAKE) test TEST_LABELS='^cluster$$'

# A local cluster to try by hand: Redis and three relays on loopback ports.
cluster: build
	bash scripts/run-cluster.sh ./$(BUILD_DIR)/src/orv-relay

test-asan:
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS=-DORV_SANITIZE=address

test-tsan:
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS=-DORV_SANITIZE=thread

# The relay compiled by clang with its thread-safety analysis: a field read or written
# without the lock it is guarded by, or a lock taken against its annotations, fails.
lint: deps
	cmake -S . -B build-lint -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DORV_LINT=ON
	cmake --build build-lint -j $(JOBS) --target orv-relay

# libFuzzer targets (fuzz/, see fuzz/README.md), built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer. `make fuzz` runs each for FUZZ_SECONDS, one at a time;
# `make fuzz-regress` runs each over its committed corpus only (seconds).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 300

fuzz-build: deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DORV_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	bash fuzz/run.sh $(FUZZ_DIR) time $(FUZZ_SECONDS)

fuzz-regress: fuzz-build
	bash fuzz/run.sh $(FUZZ_DIR) corpus

# Rewrites the seed corpora from fuzz/make_seeds.cpp.
fuzz-seeds: fuzz-build
	./$(FUZZ_DIR)/fuzz/fuzz_make_seeds fuzz/corpus

clean:
	rm -rf build build-asan build-tsan build-fuzz build-lint
