"""The plot of the sessions sweep: ingest and relay rates (messages per second) against the number
of client sessions, torvane and its peer side by side, each point the median of the runs with a
bar from the lowest to the highest. Drawn with Debian's matplotlib (python3-matplotlib) without a
display.

    sweep_png(results, sweep_plan, path, short) -> path written, or None when no run gave figures
"""
import statistics


def _series(results, side, kind, counts):
    med, lo, hi, xs = [], [], [], []
    runs = [r for r in results.get(("sweep", side), []) if isinstance(r, dict)]
    for c in counts:
        vals = [r["%s_%d" % (kind, c)] for r in runs if r.get("%s_%d" % (kind, c)) is not None]
        if not vals:
            continue
        m = statistics.median(vals)
        xs.append(c)
        med.append(m)
        lo.append(m - min(vals))
        hi.append(max(vals) - m)
    return xs, med, lo, hi


def sweep_png(results, sweep_plan, path, short):
    counts, ingest_n, relay_n = sweep_plan
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(10, 4))
    drawn = False
    for ax, kind, n, what in ((axes[0], "ingest", ingest_n, "SMTP ingest for a local mailbox"),
                              (axes[1], "relay", relay_n, "relay of 1 KB to smtp-sink")):
        for side, name, mark in (("torvane", "torvane", "o-"), ("peer", "postfix", "s--")):
            xs, med, lo, hi = _series(results, side, kind, counts)
            if xs:
                ax.errorbar(xs, med, yerr=[lo, hi], fmt=mark, capsize=3, label=name)
                drawn = True
        ax.set_xscale("log")
        ax.set_xticks(list(counts))
        ax.set_xticklabels([str(c) for c in counts])
        ax.set_xlabel("client sessions at once")
        ax.set_ylabel("messages per second")
        ax.set_title("%s (%d msgs)" % (what, n))
        ax.set_ylim(bottom=0)
        ax.grid(True, alpha=0.3)
        ax.legend()
    fig.suptitle("short run: counts too small for figures" if short else "median of the runs, bar: lowest to highest")
    fig.tight_layout()
    if not drawn:
        plt.close(fig)
        return None
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return path
