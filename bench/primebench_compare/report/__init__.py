"""What a session or a merge shows: the text table, the page to share, the
gnuplot charts, runs.csv, the files of a results folder, machines side by side."""
