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
