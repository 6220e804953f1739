// Page script: nothing yet; until it comes, the page shows only its backdrop.
