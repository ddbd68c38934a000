from quorvane.demo import main

main()
