#!/usr/bin/env bash
# Unpacks the Bioconductor vignettes of bench/ingest/pdf_quality_truth_bioc.tsv
# (the second evaluation set of pdf_quality_bench and ocr_bench) into a
# folder, default /tmp/lf-bench-vignettes: the r-bioc-* packages are
# downloaded with apt-get (no install, no dependencies) and unpacked with
# dpkg-deb. The PDFs end up under <folder>/usr/lib/R/site-library.
set -euo pipefail

folder="${1:-/tmp/lf-bench-vignettes}"
packages=(
  affy altcdfenvs annotate annotationdbi biobase biocparallel biostrings bsgenome
  consensusclusterplus ctc deseq dirichletmultinomial dnacopy ebseq edger genefilter
  geneplotter genomicranges ggbio goseq graph hilbertvis iranges limma makecdfenv
  metagenomeseq noiseq pcamethods qusage qvalue rbgl rsamtools savr shortread snpstats
  sva variantannotation
)
mkdir -p "$folder/debs"
cd "$folder/debs"
for p in "${packages[@]}"; do
  ls r-bioc-"$p"_*.deb >/dev/null 2>&1 || apt-get download -qq "r-bioc-$p"
done
for deb in *.deb; do dpkg-deb -x "$deb" "$folder"; done
echo "vignettes under $folder/usr/lib/R/site-library"
