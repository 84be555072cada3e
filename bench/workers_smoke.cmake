# The workers benchmark once, briefly, on the smaller cases, then its report
# on that output: every variant's bits are checked at start-up and the report
# must read what the benchmark wrote. No timing decides.
execute_process(
  COMMAND ${BENCH} --sizes=small --benchmark_min_time=0.0001
          --benchmark_out=${OUT} --benchmark_out_format=json
  OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "numkern_bench_workers failed: ${rc}")
endif()
execute_process(COMMAND ${PYTHON} ${REPORT} ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "workers_report.py failed: ${rc}")
endif()

# Once more with every thread pinned, where the process may use the eight
# CPUs that takes: the run starts itself again with OpenMP's places set and
# checks that each thread is held where it should be.
execute_process(COMMAND nproc OUTPUT_VARIABLE cpus OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc)
if(rc EQUAL 0 AND cpus GREATER_EQUAL 8)
  execute_process(
    COMMAND ${BENCH} --pin --sizes=small --benchmark_filter=/workers:8
            --benchmark_min_time=0.0001 --benchmark_out=${OUT} --benchmark_out_format=json
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "numkern_bench_workers --pin failed: ${rc}")
  endif()
  file(READ ${OUT} json)
  if(NOT json MATCHES "\"pinned_cpus\": \"[0-9]+(,[0-9]+)+\"")
    message(FATAL_ERROR "numkern_bench_workers --pin: no pinned CPUs in its output")
  endif()
endif()
