# Sourced by the shell benchmarks: the same way of weighing a server against its baseline as
# bench/rounds.hpp gives the C++ ones. Both run on the same dedicated CPU (taskset), their load on
# the others; they take turns round by round, the order swapped every round; at least
# bench_min_rounds rounds; each round's ratio is given as the median and range of the rounds; the
# load average is printed before and after the run.

bench_min_rounds=10

# The rounds asked for (BENCH_ROUNDS), never fewer than bench_min_rounds.
bench_rounds() {
  local asked=${BENCH_ROUNDS:-$bench_min_rounds}
  if [ "$asked" -lt "$bench_min_rounds" ]; then asked=$bench_min_rounds; fi
  if [ "$asked" -gt 100 ]; then asked=100; fi
  echo "$asked"
}

# `before` or `after`.
bench_load_average() {
  printf 'load average (/proc/loadavg) %s: %s\n' "$1" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

# Sets bench_measured to the last COUNT allowed CPUs and bench_load to the others (comma lists for
# taskset -c). With too few CPUs the layout shrinks, with a printed note; with one, the load shares it.
bench_place() {
  local count=$1 cpus n
  read -r -a cpus < <(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
  n=${#cpus[@]}
  if [ "$n" -lt $((count + 1)) ]; then
    echo "note: $n CPU(s) allowed, fewer than the $count measured + 1 load this layout wants; it runs on fewer"
  fi
  if [ "$n" -lt 2 ]; then
    bench_measured=${cpus[0]}
    bench_load=${cpus[0]}
    return
  fi
  if [ "$count" -gt $((n - 1)) ]; then count=$((n - 1)); fi
  bench_measured=$(IFS=,; echo "${cpus[*]:$((n - count))}")
  bench_load=$(IFS=,; echo "${cpus[*]:0:$((n - count))}")
}

# The order of round ROUND (from 1): "A B" in odd rounds, "B A" in even ones.
bench_order() {
  if [ $(($1 % 2)) -eq 1 ]; then echo "$2 $3"; else echo "$3 $2"; fi
}

# The ratios A[i]/B[i] of two space-separated lists of figures, for the rounds where both have one.
bench_ratios() {
  awk -v a="$1" -v b="$2" 'BEGIN { n = split(a, x, " "); split(b, y, " ");
    for (i = 1; i <= n; i++) if (x[i] > 0 && y[i] > 0) printf "%s%.6f", (k++ ? " " : ""), x[i] / y[i]; print "" }'
}

# "MEDIAN UNIT (LOW-HIGH, N rounds)" of a space-separated list of figures (those of 0 or less left
# out); FORMAT is a printf format for the numbers (default %.2f).
bench_spread() {
  local values=$1 unit=${2:-} format=${3:-%.2f}
  printf '%s\n' $values | sort -g | awk -v unit="$unit" -v f="$format" '$1 > 0 { v[++n] = $1 }
    END { if (n == 0) { print "no figure (no round gave one)"; exit }
      m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2;
      printf f unit " (" f "-" f ", %d rounds)\n", m, v[1], v[n], n }'
}
